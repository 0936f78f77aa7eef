# Device settings from control clients on an in-process session.
corvane_test(service_session_settings_tests
  SOURCES $<TARGET_OBJECTS:corvane_session_environment>
          ${CMAKE_CURRENT_LIST_DIR}/session_settings_test.cpp
  LIBS corvane_central_test_support corvane_peers_netns)

# The same on a full configuration file system: a program of its own, which
# enters a mount namespace of its own before any thread starts.
corvane_test(service_session_full_disk_tests
  SOURCES $<TARGET_OBJECTS:corvane_session_environment>
          ${CMAKE_CURRENT_LIST_DIR}/session_full_disk_test.cpp
  LIBS corvane_central_test_support corvane_device_connections_test_support)
