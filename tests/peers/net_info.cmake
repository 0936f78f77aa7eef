add_library(corvane_peers_netns STATIC ${CMAKE_CURRENT_LIST_DIR}/netns.cpp)
target_link_libraries(corvane_peers_netns PUBLIC corvane_test_support)

corvane_test(net_info_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/netlink_walker_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/net_info_test.cpp
  LIBS corvane_peers corvane_peers_netns)
