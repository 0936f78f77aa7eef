# corvaned as a process: command line, daemonising, pid file, signals, exit
# statuses, the start on a machine without host controller, and both
# programs on a TLS library without the control link's suites.
add_executable(corvaned-with-suites ${CMAKE_CURRENT_LIST_DIR}/corvaned_with_suites.cpp)
target_link_libraries(corvaned-with-suites PRIVATE corvane_service)
add_executable(cvcli-with-suites ${PROJECT_SOURCE_DIR}/tests/cli/cvcli_with_suites.cpp)
target_link_libraries(cvcli-with-suites PRIVATE corvane_cli corvane_control)

corvane_test(service_process_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp
  LIBS corvane_service_test_support corvane_peers_netns)
target_compile_definitions(service_process_tests PRIVATE
  CORVANED_PROGRAM="$<TARGET_FILE:corvaned>" CVCLI_PROGRAM="$<TARGET_FILE:cvcli>"
  CORVANED_WITH_SUITES="$<TARGET_FILE:corvaned-with-suites>"
  CVCLI_WITH_SUITES="$<TARGET_FILE:cvcli-with-suites>")
add_dependencies(service_process_tests corvaned cvcli corvaned-with-suites cvcli-with-suites)
