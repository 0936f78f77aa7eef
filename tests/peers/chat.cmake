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

# Two link drivers hosting chat managers in the namespaces of testing/net's
# "pair"; needs root (77: skipped otherwise).
add_test(NAME peers_pair_chat
  COMMAND ${PROJECT_SOURCE_DIR}/testing/net/pair run /usr/bin/python3
          ${CMAKE_CURRENT_LIST_DIR}/pair_chat_test.py $<TARGET_FILE:corvane-link-driver>
          ${PROJECT_SOURCE_DIR}/testing/ca/corvane-ca ${CORVANE_TEST_CA_DIR})
set_tests_properties(peers_pair_chat PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
