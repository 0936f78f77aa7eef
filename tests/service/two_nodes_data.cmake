# A connection's data and life cycle between two simulated nodes, directly
# and through the relay (testing/world; root only, skipped otherwise).
corvane_test(service_two_nodes_data_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/two_nodes_data_test.cpp
  LIBS corvane_world_test_support)
