# The window's logout and proxy page with the real control library against
# corvaned-sim, inside node A's namespace of testing/net's pair (root; 77
# skips).
add_executable(gui_menus_e2e_tests ${CMAKE_CURRENT_LIST_DIR}/menus_e2e_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/gui_test_main.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/process_root.cpp)
target_include_directories(gui_menus_e2e_tests PRIVATE ${PROJECT_BINARY_DIR}/tests/gui/generated)
target_link_libraries(gui_menus_e2e_tests PRIVATE corvane_gui corvane_control
  corvane_login_e2e_world corvane_test_support Qt6::Test Qt6::Widgets GTest::gtest)
add_test(NAME gui_menus_e2e
  COMMAND ${PROJECT_SOURCE_DIR}/testing/net/pair run
          sh -c "exec ip netns exec \"$CVNET_A\" \"$0\"" $<TARGET_FILE:gui_menus_e2e_tests>)
set_tests_properties(gui_menus_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
