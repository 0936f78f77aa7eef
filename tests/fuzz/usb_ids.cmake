corvane_fuzzer(usb_ids SOURCES ${CMAKE_CURRENT_LIST_DIR}/usb_ids_fuzz.cpp
               LIBS corvane_usb_devices)
