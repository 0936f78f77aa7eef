# Device connections in the session: the real registry over scripted USB
# transports, against the stand-in central server.
corvane_test(service_session_connections_tests
  SOURCES $<TARGET_OBJECTS:corvane_session_environment>
          ${CMAKE_CURRENT_LIST_DIR}/session_connections_test.cpp
  LIBS corvane_central_test_support corvane_device_connections_test_support)
