# Node reports, the local device list and device ownership of the session, in
# process and in a simulated node, in a network namespace of the program's own.
corvane_test(service_session_reports_tests
  SOURCES $<TARGET_OBJECTS:corvane_session_environment>
          ${CMAKE_CURRENT_LIST_DIR}/session_reports_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/session_devices_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/sim_node_reports_test.cpp
  LIBS corvane_central_test_support corvane_peers_netns)
target_compile_definitions(service_session_reports_tests PRIVATE
  SIM_PROGRAM="$<TARGET_FILE:corvaned-sim>"
  SIM_LAUNCHER="${PROJECT_SOURCE_DIR}/testing/sim_node/corvaned-sim-node")
add_dependencies(service_session_reports_tests corvaned-sim)
