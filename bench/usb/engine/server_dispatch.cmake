corvane_bench(usb_engine_server_dispatch_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_dispatch_bench.cpp
  LIBS corvane_usb_engine benchmark::benchmark_main)
