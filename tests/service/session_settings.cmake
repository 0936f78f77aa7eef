# Device settings from control clients on an in-process session.
corvane_test(service_session_settings_tests
  SOURCES $<TARGET_OBJECTS:corvane_session_environment>
          ${CMAKE_CURRENT_LIST_DIR}/session_settings_test.cpp
  LIBS corvane_central_test_support corvane_peers_netns)
