corvane_bench(service_session_orders_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_orders_bench.cpp
  LIBS corvane_central_test_support)
