corvane_test(ssdp_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ssdp_test.cpp
  LIBS corvane_peers corvane_peers_netns)
