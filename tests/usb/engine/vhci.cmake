corvane_test(usb_vhci_records_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/vhci/vhci_records_test.cpp
  LIBS corvane_usb_engine)

corvane_test(usb_vhci_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/vhci/vhci_test.cpp
  LIBS corvane_usb_engine)

corvane_test(usb_vhci_controller_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/vhci/device_thread_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/vhci/test_transport.cpp
  LIBS corvane_usb_engine corvane_testing_vhci)

corvane_test(usb_vhci_reprobe_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/vhci/device_reprobe_test.cpp
  LIBS corvane_testing_usb corvane_usb_engine)
