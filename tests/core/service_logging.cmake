corvane_test(core_service_logging_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/syslog_writer_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/service_log_levels_test.cpp
  LIBS corvane_core)
