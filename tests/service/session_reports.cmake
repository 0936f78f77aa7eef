# Node reports, the local device list and device ownership of the session,
# in a network namespace of the test program's own.
corvane_test(service_session_reports_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_environment.cpp
          ${CMAKE_CURRENT_LIST_DIR}/private_network.cpp
          ${CMAKE_CURRENT_LIST_DIR}/session_reports_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/session_devices_test.cpp
  LIBS corvane_central_test_support corvane_peers_netns)
