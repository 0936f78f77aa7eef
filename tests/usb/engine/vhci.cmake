corvane_test(usb_vhci_records_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/vhci/vhci_records_test.cpp
  LIBS corvane_usb_engine)

corvane_test(usb_vhci_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/vhci/vhci_test.cpp
  LIBS corvane_usb_engine)
