# The daemon object with a recording session double, in process.
corvane_test(service_daemon_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/daemon_test.cpp
  LIBS corvane_service_test_support)
