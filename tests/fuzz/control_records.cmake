corvane_fuzzer(control_records SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_records_fuzz.cpp
               LIBS corvane_control)
