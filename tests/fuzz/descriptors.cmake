corvane_fuzzer(descriptors SOURCES ${CMAKE_CURRENT_LIST_DIR}/descriptors_fuzz.cpp
               LIBS corvane_usb_engine)
