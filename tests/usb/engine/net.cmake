corvane_test(usb_engine_net_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/net_test.cpp
  LIBS corvane_usb_engine corvane_testing_engine_net)
