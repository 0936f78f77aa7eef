corvane_fuzzer(engine_iso SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_iso_fuzz.cpp
               LIBS corvane_usb_engine)
