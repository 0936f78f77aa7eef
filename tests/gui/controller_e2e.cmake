# The controller with the real control library against corvaned-sim.
corvane_gui_pair_test(gui_controller_e2e
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/controller_e2e_test.cpp
  LIBS corvane_gui corvane_control corvane_login_e2e_world)
