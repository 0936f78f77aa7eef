corvane_test(usb_engine_linux_server_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/linux_server/pending_urbs_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux_server/linux_server_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux_server/control_urbs_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux_server/select_config_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/linux_server/enumeration_test.cpp
  LIBS corvane_usb_engine corvane_testing_usb corvane_testing_engine_net)
