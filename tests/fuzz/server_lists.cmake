corvane_fuzzer(server_lists SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_lists_fuzz.cpp
               LIBS corvane_service)
