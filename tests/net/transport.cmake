corvane_test(net_transport_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_test.cpp
  LIBS corvane_net)
