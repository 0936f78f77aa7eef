corvane_bench(service_two_nodes_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/two_nodes_bench.cpp
  LIBS corvane_world_test_support)
target_compile_definitions(service_two_nodes_bench PRIVATE
  CORVANE_BENCH_BUILD_DIR="${PROJECT_BINARY_DIR}"
  CORVANE_BENCH_CA_TOOL="${PROJECT_SOURCE_DIR}/testing/ca/corvane-ca")
add_dependencies(service_two_nodes_bench corvane-link-driver)
