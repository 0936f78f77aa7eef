corvane_test(usb_engine_records_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/core/wunp_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core/urb_test.cpp
  LIBS corvane_usb_engine)

corvane_test(usb_engine_buffer_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/core/buffer_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core/block_pool_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core/compression_test.cpp
  LIBS corvane_usb_engine)
