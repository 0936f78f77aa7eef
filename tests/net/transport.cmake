# Certificates, peers and transport pairs shared by the TLS tests and the
# device link tests.
add_library(corvane_tls_test_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tls_support.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/transport_pairs.cpp)
target_link_libraries(corvane_tls_test_support PUBLIC corvane_net corvane_test_support)
target_compile_definitions(corvane_tls_test_support PUBLIC
  CORVANE_TEST_CA_DIR="${CORVANE_TEST_CA_DIR}"
  CORVANE_TEST_CA_TOOL="${PROJECT_SOURCE_DIR}/testing/ca/corvane-ca"
  OPENSSL_PROGRAM="/usr/bin/openssl")

corvane_test(net_transport_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_test.cpp
  LIBS corvane_tls_test_support)

corvane_test(net_tls_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_test.cpp
  LIBS corvane_tls_test_support)

corvane_test(net_identity_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/identity_test.cpp
  LIBS corvane_tls_test_support)

# Forks children that exit under running TLS threads: a program of its own,
# so no thread of another test is copied into them.
corvane_test(net_tls_exit_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tls_exit_test.cpp
  LIBS corvane_net)
