corvane_bench(service_session_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_bench.cpp
  LIBS corvane_central_test_support)
