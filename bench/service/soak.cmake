# Memory, descriptors and threads of both nodes over many connections and a
# long transfer.
corvane_bench(service_soak_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/soak_bench.cpp
  LIBS corvane_world_test_support)
target_compile_definitions(service_soak_bench PRIVATE
  CORVANE_BENCH_CVCLI="$<TARGET_FILE:cvcli>")
add_dependencies(service_soak_bench cvcli)
