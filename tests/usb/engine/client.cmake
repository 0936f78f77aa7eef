corvane_test(usb_engine_client_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/client/client_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/client/client_isoch_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/client/client_state_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/client/client_wire_test.cpp
  LIBS corvane_usb_engine corvane_testing_engine_rig)

corvane_test(usb_engine_client_controller_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/client/client_controller_test.cpp
  LIBS corvane_usb_engine corvane_testing_engine_rig corvane_testing_vhci)

corvane_test(usb_engine_rig_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/client/rig_test.cpp
  LIBS corvane_testing_engine_rig corvane_usb_engine corvane_tls_test_support)
