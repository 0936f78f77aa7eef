# The devices page end to end: the real window and control library in node
# B's namespace of a two-node world, node A sharing "Demo" (root; 77 skips).
corvane_gui_test_program(gui_world_tests ${CMAKE_CURRENT_LIST_DIR}/world_e2e_test.cpp)
target_link_libraries(gui_world_tests PRIVATE corvane_gui corvane_control
  corvane_world_test_support corvane_gui_test_support corvane_test_support Qt6::Test
  Qt6::Widgets GTest::gmock GTest::gtest)
add_test(NAME gui_world_e2e
  COMMAND ${PROJECT_SOURCE_DIR}/testing/world/world --build ${PROJECT_BINARY_DIR} --nodes 2
          --device "1:plug 1-1 1 2 product=Demo"
          run ${PROJECT_SOURCE_DIR}/testing/world/in-node 2 $<TARGET_FILE:gui_world_tests>)
set_tests_properties(gui_world_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
# The demo's GUI form without a display says so, names the screenshots and
# ends with status 2 before it makes anything.
add_test(NAME gui_demo_needs_display
  COMMAND sh -c "out=$(env -u DISPLAY \"$0\" --gui \"$1\" 2>&1); test $? -eq 2 && case \"$out\" in *build/shots/devices/*) exit 0;; esac; echo \"$out\"; exit 1"
          ${PROJECT_SOURCE_DIR}/testing/demo/demo ${PROJECT_BINARY_DIR})
set_tests_properties(gui_demo_needs_display PROPERTIES TIMEOUT 60)
