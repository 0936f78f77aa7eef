corvane_bench(gui_device_list_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_list_bench.cpp
  LIBS corvane_gui corvane_fake_cv_api corvane_test_support Qt6::Widgets)
