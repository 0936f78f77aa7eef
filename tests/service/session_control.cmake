# The control clients of a session against a recording delegate double.
corvane_test(service_session_control_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_control_commands_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/session_control_notifications_test.cpp
  LIBS corvane_service_test_support corvane_tls_test_support)

# The same against a session logged in at the stand-in central server.
corvane_test(service_session_control_session_tests
  SOURCES $<TARGET_OBJECTS:corvane_session_environment>
          ${CMAKE_CURRENT_LIST_DIR}/session_control_session_test.cpp
  LIBS corvane_central_test_support corvane_peers_netns)
