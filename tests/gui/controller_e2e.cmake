# The controller with the real control library against corvaned-sim in a
# namespace of testing/net's pair: the whole program runs inside node A's
# namespace, its servers on that namespace's loopback (root; 77 skips).
add_executable(gui_controller_e2e_tests ${CMAKE_CURRENT_LIST_DIR}/controller_e2e_test.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/gui_test_main.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/process_root.cpp)
target_include_directories(gui_controller_e2e_tests PRIVATE ${PROJECT_BINARY_DIR}/tests/gui/generated)
target_link_libraries(gui_controller_e2e_tests PRIVATE corvane_gui corvane_control
  corvane_login_e2e_world corvane_test_support Qt6::Widgets GTest::gtest)
add_test(NAME gui_controller_e2e
  COMMAND ${PROJECT_SOURCE_DIR}/testing/net/pair run
          sh -c "exec ip netns exec \"$CVNET_A\" \"$0\"" $<TARGET_FILE:gui_controller_e2e_tests>)
set_tests_properties(gui_controller_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
