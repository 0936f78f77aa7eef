corvane_fuzzer(identity SOURCES ${CMAKE_CURRENT_LIST_DIR}/identity_fuzz.cpp LIBS corvane_net)
