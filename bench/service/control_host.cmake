corvane_bench(service_control_host_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_host_bench.cpp
  LIBS corvane_service_test_support corvane_tls_load_support)
