corvane_fuzzer(engine_server SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_server_fuzz.cpp
               LIBS corvane_usb_engine corvane_testing_usb corvane_fuzz_support)
