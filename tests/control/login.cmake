# The computer login and the account requests against the account-server and
# control-service stand-ins.
corvane_test(control_login_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/login_test.cpp
  LIBS corvane_control_test_support corvane_testing_sock_diag)
target_compile_definitions(control_login_tests PRIVATE
  CORVANE_HTTPS_SALT="${CORVANE_HTTPS_SALT}"
  PYTHON3="${Python3_EXECUTABLE}"
  ACCOUNT_SERVER="${PROJECT_SOURCE_DIR}/testing/account_server/account_server.py")

# One account request as whoever starts it (the login tests start it as
# another user).
add_executable(control_account_request_probe ${CMAKE_CURRENT_LIST_DIR}/account_request_probe.cpp)
target_link_libraries(control_account_request_probe PRIVATE corvane_control)
target_link_libraries(control_login_tests PRIVATE corvane_test_proxies)
target_compile_definitions(control_login_tests PRIVATE
  ACCOUNT_REQUEST_PROBE="$<TARGET_FILE:control_account_request_probe>")
add_dependencies(control_login_tests control_account_request_probe)
