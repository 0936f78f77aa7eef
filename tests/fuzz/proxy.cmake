corvane_fuzzer(proxy_replies SOURCES ${CMAKE_CURRENT_LIST_DIR}/proxy_replies_fuzz.cpp LIBS corvane_net)
corvane_fuzzer(http_reply SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_reply_fuzz.cpp LIBS corvane_net)
