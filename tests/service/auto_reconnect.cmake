# The deferred-reconnection loop against a scripted server, in process.
corvane_test(service_auto_reconnect_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/auto_reconnect_test.cpp
  LIBS corvane_service_test_support)
