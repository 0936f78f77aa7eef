corvane_fuzzer(engine_text SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_text_fuzz.cpp
               LIBS corvane_usb_engine)
