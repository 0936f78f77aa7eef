# The device-connection registry: a scripted transport behind its factory,
# real USB transports over socket pairs, and the keep-device path end to end
# (simulated device, stand-in controller, connector links in a namespace).
add_library(corvane_device_connections_test_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/device_connections_support.cpp)
target_link_libraries(corvane_device_connections_test_support
  PUBLIC corvane_peers corvane_test_support GTest::gtest)

corvane_test(peers_device_connections_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_connections_test.cpp
  LIBS corvane_device_connections_test_support)

corvane_test(peers_device_connections_links_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_connections_links_test.cpp
  LIBS corvane_device_connections_test_support corvane_usb_link_test_support)

corvane_test(peers_device_connections_world_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_connections_world_test.cpp
  LIBS corvane_device_connections_test_support corvane_peers_test_rig corvane_peers_netns
       corvane_testing_usb corvane_testing_vhci)
