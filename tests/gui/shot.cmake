# The screenshot helper itself.
corvane_gui_test(gui_shot_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_shot_test.cpp)
