corvane_bench(net_tls_throughput_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_throughput_bench.cpp
  LIBS corvane_net corvane_tls_test_support)
