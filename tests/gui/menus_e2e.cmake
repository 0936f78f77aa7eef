# The window's logout and proxy page with the real control library against
# corvaned-sim.
corvane_gui_pair_test(gui_menus_e2e
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/menus_e2e_test.cpp
  LIBS corvane_gui corvane_control corvane_login_e2e_world Qt6::Test)
