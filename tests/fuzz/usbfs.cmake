corvane_fuzzer(usbfs_descriptors SOURCES ${CMAKE_CURRENT_LIST_DIR}/usbfs_descriptors_fuzz.cpp
               LIBS corvane_usb_engine)
