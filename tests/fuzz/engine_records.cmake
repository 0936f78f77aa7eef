corvane_fuzzer(irp_record SOURCES ${CMAKE_CURRENT_LIST_DIR}/irp_record_fuzz.cpp
               LIBS corvane_usb_engine)
corvane_fuzzer(engine_packet SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_packet_fuzz.cpp
               LIBS corvane_usb_engine)
