corvane_fuzzer(chat_receive SOURCES ${CMAKE_CURRENT_LIST_DIR}/chat_receive_fuzz.cpp LIBS corvane_peers)
