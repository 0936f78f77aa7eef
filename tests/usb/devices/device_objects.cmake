corvane_test(usb_device_objects_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/device_objects_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/usb_ids_test.cpp
  LIBS corvane_usb_devices)
