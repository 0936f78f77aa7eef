corvane_bench(core_runtime_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/work_loop_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/logging_bench.cpp
  LIBS corvane_core benchmark::benchmark_main)
