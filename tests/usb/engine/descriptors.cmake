corvane_test(usb_descriptors_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/raw_descriptors_test.cpp
  LIBS corvane_usb_engine)
