corvane_bench(usb_transport_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_bench.cpp
  LIBS corvane_usb_link_test_support)
corvane_bench(usb_replay_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/replay_bench.cpp
  LIBS corvane_usb_link_test_support)
