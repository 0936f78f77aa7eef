corvane_fuzzer(peer_handshake SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_handshake_fuzz.cpp LIBS corvane_peers)
corvane_fuzzer(relay_reply SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_reply_fuzz.cpp LIBS corvane_peers)
