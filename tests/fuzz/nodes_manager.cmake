corvane_fuzzer(nodes_manager
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/nodes_manager_fuzz.cpp
          ${PROJECT_SOURCE_DIR}/tests/peers/nodes_feed.cpp
  LIBS corvane_peers)
target_include_directories(fuzz_nodes_manager PRIVATE ${PROJECT_SOURCE_DIR})
