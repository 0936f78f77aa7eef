corvane_fuzzer(gui_model SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_model_fuzz.cpp LIBS corvane_gui)
