corvane_fuzzer(natt_datagrams SOURCES ${CMAKE_CURRENT_LIST_DIR}/natt_datagrams_fuzz.cpp LIBS corvane_peers)
