if(TARGET corvane_peers_test_rig)
  corvane_bench(peers_links_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/links_bench.cpp
    LIBS corvane_peers_test_rig)
  target_compile_definitions(peers_links_bench PRIVATE
    CORVANE_RELAY="${PROJECT_SOURCE_DIR}/testing/relay/relay.py"
    CORVANE_LINK_DRIVER="$<TARGET_FILE:corvane-link-driver>")
  add_dependencies(peers_links_bench corvane-link-driver)
endif()
