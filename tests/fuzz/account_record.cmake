corvane_fuzzer(account_record SOURCES ${CMAKE_CURRENT_LIST_DIR}/account_record_fuzz.cpp
               LIBS corvane_core corvane_fuzz_support)
