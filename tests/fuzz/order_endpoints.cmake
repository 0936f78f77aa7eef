corvane_fuzzer(order_endpoints SOURCES ${CMAKE_CURRENT_LIST_DIR}/order_endpoints_fuzz.cpp
               LIBS corvane_service)
