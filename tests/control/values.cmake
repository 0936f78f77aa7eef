# The settings file, proxy settings, compression names, connect parameters and
# command records on their own.
corvane_test(control_value_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/values_test.cpp
  LIBS corvane_control)
