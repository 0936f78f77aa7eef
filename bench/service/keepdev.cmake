corvane_bench(service_keepdev_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/keepdev_bench.cpp
  LIBS corvane_central_test_support corvane_device_connections_test_support)
