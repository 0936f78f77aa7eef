# Every signal of the GUI takes its arguments by value, so that the copy a
# queued signal makes for its receiver's thread reads the signal's own
# parameter only (tests/tsan.supp relies on it for QMetaType::construct).
add_test(NAME gui_signals_take_arguments_by_value
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/signal_arguments_test.py
          ${PROJECT_SOURCE_DIR}/gui)
set_tests_properties(gui_signals_take_arguments_by_value PROPERTIES TIMEOUT 60)
