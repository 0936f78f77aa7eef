# The deferred-reconnection loop against a scripted server, in process.
corvane_test(service_auto_reconnect_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/auto_reconnect_test.cpp
  LIBS corvane_service_test_support)

# Keep-device and automatic reconnection in the session against the stand-in
# central server, with scripted transports in the registry.
corvane_test(service_session_keepdev_tests
  SOURCES $<TARGET_OBJECTS:corvane_session_environment>
          ${CMAKE_CURRENT_LIST_DIR}/session_keepdev_test.cpp
  LIBS corvane_central_test_support corvane_device_connections_test_support)
