# The main window over the fake control library: form, pages and layout,
# delegate bridge, terms and login pages, geometry, screenshots.
corvane_gui_test(gui_window_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/main_window_form_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/main_window_pages_test.cpp
  LIBS corvane_gui corvane_fake_cv_api)
# One layout case again at scale 2: the same logical numbers.
add_test(NAME gui_window_layout_at_scale_2
  COMMAND gui_window_tests --gtest_filter=LayoutTest.*)
set_tests_properties(gui_window_layout_at_scale_2 PROPERTIES
  ENVIRONMENT QT_SCALE_FACTOR=2 TIMEOUT 300)
