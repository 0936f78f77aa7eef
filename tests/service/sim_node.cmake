# Simulated nodes side by side, each under its own root, started by the
# launcher in testing/sim_node.
corvane_test(service_sim_node_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sim_node_test.cpp
  LIBS corvane_service_test_support)
target_compile_definitions(service_sim_node_tests PRIVATE
  SIM_PROGRAM="$<TARGET_FILE:corvaned-sim>"
  SIM_LAUNCHER="${PROJECT_SOURCE_DIR}/testing/sim_node/corvaned-sim-node")
add_dependencies(service_sim_node_tests corvaned-sim)

# The program itself carries no stand-in.
add_test(NAME service_corvaned_links_no_stand_in
  COMMAND sh -c "! nm -C \"$1\" | grep -q 'corvane::testing::'" sh $<TARGET_FILE:corvaned>)
