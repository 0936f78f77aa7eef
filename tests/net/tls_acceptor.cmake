# The TLS listener: handshakes off the accept hand-off, silent and crawling
# peers, the caps per source, per network and in all. The load helpers serve
# the benchmark too.
add_library(corvane_tls_load_support STATIC ${CMAKE_CURRENT_LIST_DIR}/tls_load.cpp)
target_link_libraries(corvane_tls_load_support PUBLIC corvane_net corvane_test_support
                      corvane_test_proxies)

corvane_test(net_tls_acceptor_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_acceptor_test.cpp
  LIBS corvane_tls_load_support corvane_tls_test_support corvane_peers_netns)

corvane_test(net_monit_host_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/monit_host_test.cpp
  LIBS corvane_net corvane_test_proxies)
