corvane_fuzzer(json_frames SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_frames_fuzz.cpp LIBS corvane_net)
