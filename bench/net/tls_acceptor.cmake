corvane_bench(net_tls_acceptor_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_acceptor_bench.cpp
  LIBS corvane_tls_load_support)
