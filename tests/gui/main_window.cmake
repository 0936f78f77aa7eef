# The main window over the fake control library: form, pages and layout,
# delegate bridge, terms and login pages, geometry, screenshots.
corvane_gui_test(gui_window_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/main_window_form_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/main_window_pages_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/main_window_login_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/main_window_shots_test.cpp
  LIBS corvane_gui corvane_fake_cv_api)
# One layout case again at scale 2: the same logical numbers.
add_test(NAME gui_window_layout_at_scale_2
  COMMAND gui_window_tests --gtest_filter=LayoutTest.*)
set_tests_properties(gui_window_layout_at_scale_2 PROPERTIES
  ENVIRONMENT QT_SCALE_FACTOR=2 TIMEOUT 300)

# corvane over the fake library, run as a process by the program tests.
add_executable(corvane-fake ${PROJECT_SOURCE_DIR}/gui/main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fake_program_lsan.cpp)
target_include_directories(corvane-fake PRIVATE ${PROJECT_BINARY_DIR}/tests/gui/generated)
target_link_libraries(corvane-fake PRIVATE corvane_gui corvane_fake_cv_api)
corvane_test(gui_program_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/program_test.cpp
  LIBS corvane_fake_cv_api)
target_compile_definitions(gui_program_tests PRIVATE CORVANE_FAKE="$<TARGET_FILE:corvane-fake>")
add_dependencies(gui_program_tests corvane-fake)

# The window with the real control library against corvaned-sim in a
# namespace of testing/net's pair, as the controller's end-to-end test runs
# (root; 77 skips).
corvane_gui_test_program(gui_window_e2e_tests ${CMAKE_CURRENT_LIST_DIR}/main_window_e2e_test.cpp)
target_link_libraries(gui_window_e2e_tests PRIVATE corvane_gui corvane_control
  corvane_login_e2e_world corvane_gui_test_support corvane_test_support Qt6::Widgets Qt6::Test
  GTest::gmock GTest::gtest)
add_test(NAME gui_window_e2e
  COMMAND ${PROJECT_SOURCE_DIR}/testing/net/pair run
          sh -c "exec ip netns exec \"$CVNET_A\" \"$0\"" $<TARGET_FILE:gui_window_e2e_tests>)
set_tests_properties(gui_window_e2e PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
