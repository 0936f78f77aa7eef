corvane_fuzzer(engine_client SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_client_fuzz.cpp
               LIBS corvane_usb_engine)
