# Chat between nodes: the packet codec, the manager on a manual clock, and
# two managers joined over socket pairs.
add_library(corvane_chat_test_rig STATIC ${CMAKE_CURRENT_LIST_DIR}/chat_rig.cpp)
target_link_libraries(corvane_chat_test_rig PUBLIC corvane_peers corvane_test_support GTest::gtest)

corvane_test(peers_chat_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/chat_packet_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/chat_manager_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/chat_opener_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/chat_channel_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/chat_pair_test.cpp
  LIBS corvane_chat_test_rig)
