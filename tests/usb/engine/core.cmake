corvane_test(usb_engine_core_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/core/log_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core/text_helpers_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/core/engine_tools_test.cpp
  LIBS corvane_usb_engine)
