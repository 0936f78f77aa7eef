corvane_test(usb_device_record_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/device_test.cpp
  LIBS corvane_usb_engine)

corvane_test(usb_tilousb_controller_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tilousb_controller_test.cpp
  LIBS corvane_usb_engine)
