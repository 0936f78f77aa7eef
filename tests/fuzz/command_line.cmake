corvane_fuzzer(command_line SOURCES ${CMAKE_CURRENT_LIST_DIR}/command_line_fuzz.cpp
               LIBS corvane_cli)
