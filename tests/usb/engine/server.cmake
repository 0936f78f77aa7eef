corvane_test(usb_engine_server_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/server/server_dispatch_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server/server_pnp_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server/server_hub_test.cpp
  LIBS corvane_usb_engine corvane_testing_engine_net)
corvane_test(usb_engine_server_trace_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/server/server_trace_test.cpp
  LIBS corvane_usb_engine corvane_testing_engine_net)
corvane_test(usb_engine_server_enumeration_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/server/server_enumeration_test.cpp
  LIBS corvane_usb_engine corvane_testing_usb corvane_testing_engine_net)
