corvane_fuzzer(validators SOURCES ${CMAKE_CURRENT_LIST_DIR}/validators_fuzz.cpp LIBS corvane_protocol)
