corvane_fuzzer(udt_ctcp SOURCES ${CMAKE_CURRENT_LIST_DIR}/udt_ctcp_fuzz.cpp LIBS corvane_peers)
