# corvaned as a process: command line, daemonising, pid file, signals, exit
# statuses, the start on a machine without host controller.
corvane_test(service_process_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp
  LIBS corvane_service_test_support)
target_compile_definitions(service_process_tests PRIVATE
  CORVANED_PROGRAM="$<TARGET_FILE:corvaned>" CVCLI_PROGRAM="$<TARGET_FILE:cvcli>")
add_dependencies(service_process_tests corvaned cvcli)
