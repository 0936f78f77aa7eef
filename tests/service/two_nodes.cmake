# Two simulated nodes in namespaces with the brokering central stand-in
# (testing/world); they need root and are skipped otherwise.
corvane_test(service_two_nodes_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/two_nodes_test.cpp ${CMAKE_CURRENT_LIST_DIR}/two_nodes_connect_test.cpp
  LIBS corvane_world_test_support)

corvane_test(service_two_nodes_auto_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/two_nodes_auto_test.cpp
  LIBS corvane_world_test_support)

corvane_test(service_sim_port_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/two_nodes_sim_port_test.cpp
  LIBS corvane_testing_sim_port corvane_testing_engine_rig)

corvane_test(service_sim_port_stream_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sim_port_stream_test.cpp
  LIBS corvane_testing_sim_port corvane_testing_engine_rig)
