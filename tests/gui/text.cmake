# The text catalogue, the input checks and the web addresses.
corvane_gui_test(gui_text_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/ui_text_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/input_checks_test.cpp
  LIBS corvane_gui corvane_fake_cv_api)
