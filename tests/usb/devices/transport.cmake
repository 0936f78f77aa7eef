# The USB transport: link packet format, receive checks, transports back to
# back over socket pairs and TLS, lifecycle on the stand-in controller.
add_library(corvane_usb_link_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/transport_support.cpp)
target_link_libraries(corvane_usb_link_test_support
  PUBLIC corvane_usb_devices corvane_tls_test_support corvane_test_support GTest::gtest)

corvane_test(usb_link_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_wire_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/link_receive_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/packet_stores_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/link_framing_test.cpp
  LIBS corvane_usb_link_test_support)

corvane_test(usb_transport_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_pair_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/transport_lifecycle_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/transport_replay_test.cpp
  LIBS corvane_usb_link_test_support corvane_testing_vhci)
