# The real cvcli against corvaned-sim in a namespace of testing/net's pair:
# the whole test program runs inside node A's namespace, its servers on that
# namespace's loopback (root; 77 skips).
add_executable(cli_node_e2e_tests ${CMAKE_CURRENT_LIST_DIR}/cvcli_node_e2e_test.cpp
  $<TARGET_OBJECTS:corvane_test_process_root>)
target_link_libraries(cli_node_e2e_tests PRIVATE corvane_login_e2e_world corvane_test_support
  GTest::gtest_main)
target_compile_definitions(cli_node_e2e_tests PRIVATE CVCLI="$<TARGET_FILE:cvcli>")
add_dependencies(cli_node_e2e_tests cvcli)
add_test(NAME cli_cvcli_node_e2e
  COMMAND ${PROJECT_SOURCE_DIR}/testing/net/pair run
          sh -c "exec ip netns exec \"$CVNET_A\" \"$0\"" $<TARGET_FILE:cli_node_e2e_tests>)
set_tests_properties(cli_cvcli_node_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
