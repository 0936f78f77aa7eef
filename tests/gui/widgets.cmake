# The custom controls, notification bars, banner panel and dialogs.
corvane_gui_test(gui_widget_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/controls_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/notification_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dialogs_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/images_test.cpp
  LIBS corvane_gui corvane_fake_cv_api)
