corvane_test(core_account_record_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/settings_user_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/settings_user_maps_test.cpp
  LIBS corvane_core)
