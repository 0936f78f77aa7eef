corvane_test(core_team_info_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/team_info_test.cpp
  LIBS corvane_core)
