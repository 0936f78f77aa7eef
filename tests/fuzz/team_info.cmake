corvane_fuzzer(team_info SOURCES ${CMAKE_CURRENT_LIST_DIR}/team_info_fuzz.cpp LIBS corvane_core)
