# Keep-alive of an idle TCP link across a lossy path, in a network namespace
# the test makes (root; skipped otherwise).
corvane_test(net_tcp_keepalive_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcp_keepalive_test.cpp
  LIBS corvane_net corvane_peers_netns)
