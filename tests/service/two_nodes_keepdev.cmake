# A keep-device connection between two simulated nodes, cut under a stream
# (testing/world; needs root, skipped otherwise).
corvane_test(service_two_nodes_keepdev_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/two_nodes_keepdev_test.cpp
  LIBS corvane_world_test_support)
