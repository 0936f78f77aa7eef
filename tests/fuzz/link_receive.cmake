corvane_fuzzer(link_receive SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_receive_fuzz.cpp
               LIBS corvane_usb_devices)
