corvane_bench(service_keepdev_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/keepdev_bench.cpp
  LIBS corvane_central_test_support corvane_device_connections_test_support)

# The same on two simulated nodes in namespaces: a cut link to data again.
corvane_bench(service_keepdev_world_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/keepdev_world_bench.cpp
  LIBS corvane_world_test_support)
