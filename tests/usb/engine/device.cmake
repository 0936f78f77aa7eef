corvane_test(usb_device_record_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/device_test.cpp
  LIBS corvane_usb_engine)
