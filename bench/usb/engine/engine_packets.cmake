corvane_bench(usb_engine_packets_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_packets_bench.cpp
  LIBS corvane_usb_engine benchmark::benchmark_main)
