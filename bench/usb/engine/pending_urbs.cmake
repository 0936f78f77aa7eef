# Runs against the simulated device, which is built with the tests.
if(TARGET corvane_testing_usb)
  corvane_bench(usb_pending_urbs_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/pending_urbs_bench.cpp
    LIBS corvane_testing_usb corvane_usb_engine benchmark::benchmark_main)
endif()
