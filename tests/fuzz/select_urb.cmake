corvane_fuzzer(select_urb SOURCES ${CMAKE_CURRENT_LIST_DIR}/select_urb_fuzz.cpp
               LIBS corvane_usb_engine)
