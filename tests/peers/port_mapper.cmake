add_library(corvane_peers_mapper_support STATIC ${CMAKE_CURRENT_LIST_DIR}/mapper_support.cpp)
target_link_libraries(corvane_peers_mapper_support PUBLIC corvane_peers corvane_test_support)

corvane_test(port_mapper_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/port_mapper_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/daemon_start_test.cpp
  LIBS corvane_peers corvane_peers_netns corvane_peers_mapper_support corvane_test_proxies
       corvane_test_gateway)

corvane_test(upnp_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/upnp_xml_test.cpp
  LIBS corvane_peers)
