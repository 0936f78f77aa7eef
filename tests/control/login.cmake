# The computer login and the account requests against the account-server and
# control-service stand-ins.
corvane_test(control_login_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/login_test.cpp
  LIBS corvane_control_test_support)
target_compile_definitions(control_login_tests PRIVATE
  CORVANE_HTTPS_SALT="${CORVANE_HTTPS_SALT}"
  PYTHON3="${Python3_EXECUTABLE}"
  ACCOUNT_SERVER="${PROJECT_SOURCE_DIR}/testing/account_server/account_server.py")
