# The server's connection and channel orders and the chat relay of a session,
# in process against the stand-in central server.
corvane_test(service_session_orders_tests
  SOURCES $<TARGET_OBJECTS:corvane_session_environment>
          ${CMAKE_CURRENT_LIST_DIR}/session_orders_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/session_chat_test.cpp
  LIBS corvane_central_test_support corvane_device_connections_test_support)
target_compile_definitions(service_session_orders_tests PRIVATE
  CORVANE_RELAY="${PROJECT_SOURCE_DIR}/testing/relay/relay.py")
