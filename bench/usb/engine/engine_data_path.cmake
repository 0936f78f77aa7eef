corvane_bench(usb_engine_data_path_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_data_path_bench.cpp
  LIBS corvane_usb_engine)
