pkg_check_modules(LIBCBOR REQUIRED IMPORTED_TARGET libcbor)
corvane_bench(net_json_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_bench.cpp
  LIBS corvane_net corvane_test_support PkgConfig::LIBCBOR)
