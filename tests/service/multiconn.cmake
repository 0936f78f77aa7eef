# The multi-connection rule lists.
corvane_test(service_multiconn_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/multiconn_test.cpp
  LIBS corvane_service)
