if(TARGET corvane_peers_test_rig)
  corvane_bench(peers_udt_world_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/udt_world_bench.cpp
    LIBS corvane_peers_test_rig corvane_peers_netns)
  target_compile_definitions(peers_udt_world_bench PRIVATE
    CORVANE_PROBE="${PROJECT_SOURCE_DIR}/testing/probe/probe.py"
    CORVANE_LINK_DRIVER="$<TARGET_FILE:corvane-link-driver>")
  add_dependencies(peers_udt_world_bench corvane-link-driver)
endif()
