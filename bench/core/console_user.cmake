corvane_bench(core_console_user_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/console_user_bench.cpp
  LIBS corvane_core corvane_testing_sock_diag benchmark::benchmark_main)
