corvane_test(core_device_id_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/base_device_test.cpp
  LIBS corvane_core)
