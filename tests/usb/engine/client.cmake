corvane_test(usb_engine_client_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/client/client_test.cpp
  LIBS corvane_usb_engine corvane_testing_engine_rig)
