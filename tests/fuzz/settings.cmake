corvane_fuzzer(proc_net_tcp SOURCES ${CMAKE_CURRENT_LIST_DIR}/proc_net_tcp_fuzz.cpp LIBS corvane_core)
corvane_fuzzer(config_text SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_text_fuzz.cpp LIBS corvane_core)
corvane_fuzzer(sock_diag_answer SOURCES ${CMAKE_CURRENT_LIST_DIR}/sock_diag_answer_fuzz.cpp LIBS corvane_core)
