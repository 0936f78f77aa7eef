corvane_test(net_https_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/https_test.cpp
  LIBS corvane_tls_test_support corvane_test_proxies)
target_compile_definitions(net_https_tests PRIVATE
  CORVANE_HTTPS_SALT="${CORVANE_HTTPS_SALT}"
  PYTHON3="${Python3_EXECUTABLE}"
  ACCOUNT_SERVER="${PROJECT_SOURCE_DIR}/testing/account_server/account_server.py")
