# The controller over the fake control library: life cycle, events, pages,
# commands and their results.
corvane_gui_test(gui_controller_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/controller_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/controller_commands_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/controller_results_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/controller_threads_test.cpp
  LIBS corvane_gui corvane_fake_cv_api)
