corvane_fuzzer(usb_arrival SOURCES ${CMAKE_CURRENT_LIST_DIR}/usb_arrival_fuzz.cpp
               LIBS corvane_usb_devices corvane_testing_usb)
