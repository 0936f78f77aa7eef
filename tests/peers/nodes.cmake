# The node model fed with account-data fixtures through a recording session,
# and its endpoint prober against real listeners in a namespace pair (root;
# 77 skips).
add_library(corvane_nodes_feed STATIC ${CMAKE_CURRENT_LIST_DIR}/nodes_feed.cpp)
target_link_libraries(corvane_nodes_feed PUBLIC corvane_peers)
target_include_directories(corvane_nodes_feed PUBLIC ${PROJECT_SOURCE_DIR})

corvane_test(peers_nodes_manager_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/nodes_manager_test.cpp
  LIBS corvane_nodes_feed corvane_peers_test_rig)
target_compile_definitions(peers_nodes_manager_tests PRIVATE
  NODES_FIXTURES="${CMAKE_CURRENT_LIST_DIR}/nodes_fixtures")

add_executable(peers_nodes_prober_tests ${CMAKE_CURRENT_LIST_DIR}/nodes_prober_test.cpp
  $<TARGET_OBJECTS:corvane_test_process_root>)
target_link_libraries(peers_nodes_prober_tests PRIVATE corvane_nodes_feed corvane_peers_test_rig
  corvane_peers_netns
  corvane_test_support GTest::gtest_main)
target_compile_definitions(peers_nodes_prober_tests PRIVATE
  STALL_LISTENER="${CMAKE_CURRENT_LIST_DIR}/stall_listener.py")
add_test(NAME peers_nodes_prober
  COMMAND ${PROJECT_SOURCE_DIR}/testing/net/pair run
          sh -c "exec ip netns exec \"$CVNET_A\" \"$0\"" $<TARGET_FILE:peers_nodes_prober_tests>)
set_tests_properties(peers_nodes_prober PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

corvane_test(peers_probe_endpoint_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/probe_endpoint_test.cpp
  LIBS corvane_peers)
