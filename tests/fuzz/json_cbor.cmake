corvane_fuzzer(json_cbor SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_cbor_fuzz.cpp LIBS corvane_net)
