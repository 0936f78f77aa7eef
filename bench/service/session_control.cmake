corvane_bench(service_session_control_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_control_bench.cpp
  LIBS corvane_service_test_support corvane_tls_test_support)
