# The TLS listener: handshakes off the accept hand-off, silent and crawling
# peers, the per-source cap.
corvane_test(net_tls_acceptor_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_acceptor_test.cpp
  LIBS corvane_net corvane_test_proxies)

corvane_test(net_monit_host_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/monit_host_test.cpp
  LIBS corvane_net corvane_test_proxies)
