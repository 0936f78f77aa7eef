corvane_fuzzer(control_records SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_records_fuzz.cpp
               LIBS corvane_control)
corvane_fuzzer(account_reply SOURCES ${CMAKE_CURRENT_LIST_DIR}/account_reply_fuzz.cpp
               LIBS corvane_control corvane_fuzz_support)
corvane_fuzzer(control_notifications SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_notifications_fuzz.cpp
               LIBS corvane_control corvane_fuzz_support)
