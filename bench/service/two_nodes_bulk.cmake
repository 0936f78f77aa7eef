# Needs the simulated node's test port and the engine rig, built with the tests.
if(TARGET corvane_testing_engine_rig)
  corvane_bench(service_two_nodes_bulk_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/two_nodes_bulk_bench.cpp
    LIBS corvane_world_test_support corvane_testing_engine_rig corvane_usb_engine)
  target_compile_definitions(service_two_nodes_bulk_bench PRIVATE
    CORVANE_LINK_DRIVER="$<TARGET_FILE:corvane-link-driver>")
  add_dependencies(service_two_nodes_bulk_bench corvane-link-driver)
endif()
