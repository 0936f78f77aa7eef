# The message connection: frames, request table and keep-alive over a socket
# pair, and an independent Python peer over TLS.
add_library(corvane_json_link_support STATIC ${CMAKE_CURRENT_LIST_DIR}/json_link_support.cpp)
target_link_libraries(corvane_json_link_support PUBLIC corvane_net ZLIB::ZLIB)

corvane_test(net_json_connection_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/json_frame_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/json_connection_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/json_budget_test.cpp
  LIBS corvane_json_link_support corvane_tls_test_support ZLIB::ZLIB)

corvane_test(net_json_peer_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/json_peer_test.cpp
  LIBS corvane_json_link_support corvane_tls_test_support)
target_compile_definitions(net_json_peer_tests PRIVATE
  PYTHON3="${Python3_EXECUTABLE}"
  JSON_PEER_DIR="${PROJECT_SOURCE_DIR}/testing/json_peer")
