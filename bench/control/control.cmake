corvane_bench(control_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_bench.cpp
  LIBS corvane_control corvane_test_support)

corvane_bench(control_records_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/records_bench.cpp
  LIBS corvane_control corvane_test_support)

corvane_bench(control_cli_status_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cli_status_bench.cpp
  LIBS corvane_control_test_support corvane_test_support)
target_compile_definitions(control_cli_status_bench PRIVATE CVCLI="$<TARGET_FILE:cvcli>")
add_dependencies(control_cli_status_bench cvcli)
