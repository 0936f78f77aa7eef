corvane_test(usb_data_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/data/stream_context_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/data/iso_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/data/transfer_buffer_test.cpp
  LIBS corvane_usb_engine)
# Its own program: "fix_usb30" is read once per process.
corvane_test(usb_read_ahead_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/data/read_ahead_test.cpp
  LIBS corvane_testing_usb corvane_usb_engine corvane_core)
corvane_test(usb_data_urb_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/data/data_urbs_test.cpp
  LIBS corvane_testing_usb corvane_usb_engine corvane_testing_engine_net)
corvane_test(usb_data_transfer_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/data/data_transfer_test.cpp
  LIBS corvane_usb_engine corvane_testing_usb corvane_testing_engine_net)
# Its own program: "fix_usb30" is read once per process.
corvane_test(usb_data_stream_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/data/data_stream_test.cpp
  LIBS corvane_usb_engine corvane_testing_usb corvane_testing_engine_net corvane_core)
