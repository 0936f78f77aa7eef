corvane_bench(control_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_bench.cpp
  LIBS corvane_control corvane_test_support)

corvane_bench(control_records_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/records_bench.cpp
  LIBS corvane_control corvane_test_support)
