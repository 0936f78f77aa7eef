corvane_test(usb_descriptor_model_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/descriptor_model_test.cpp
  LIBS corvane_usb_engine)
