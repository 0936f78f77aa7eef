corvane_test(usb_device_builder_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_builder_test.cpp
  LIBS corvane_usb_devices corvane_testing_usb)
