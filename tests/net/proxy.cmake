corvane_test(net_socket_tools_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/socket_tools_test.cpp
  LIBS corvane_net)
corvane_test(net_proxy_settings_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/proxy_settings_test.cpp
  LIBS corvane_net)
corvane_test(net_proxy_handshake_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/proxy_handshake_test.cpp
  LIBS corvane_net corvane_test_proxies)
corvane_test(net_tcp_acceptor_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tcp_acceptor_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/thread_count_test.cpp
  LIBS corvane_net corvane_test_proxies)
corvane_test(net_tcp_connector_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcp_connector_test.cpp
  LIBS corvane_net corvane_test_proxies)
corvane_test(net_proxy_peer_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/proxy_peers_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tls_echo.cpp
  LIBS corvane_tls_test_support corvane_test_proxies)
