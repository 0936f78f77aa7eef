corvane_test(usb_usbfs_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/usbfs/usbfs_proxy_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/usbfs/usbfs_split_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/usbfs/usbfs_pnp_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/usbfs/usbfs_claimed_ports_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/usbfs/fake_usbfs_history_test.cpp
  LIBS corvane_testing_usb corvane_usb_engine)
