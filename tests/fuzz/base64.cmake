corvane_fuzzer(base64 SOURCES ${CMAKE_CURRENT_LIST_DIR}/base64_fuzz.cpp LIBS corvane_core)
