corvane_fuzzer(vhci_records SOURCES ${CMAKE_CURRENT_LIST_DIR}/vhci_records_fuzz.cpp
               LIBS corvane_usb_engine)
