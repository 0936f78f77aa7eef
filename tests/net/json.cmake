corvane_test(net_json_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/json_cbor_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/json_message_test.cpp
  LIBS corvane_net)
target_compile_definitions(net_json_tests PRIVATE
  PYTHON3="${Python3_EXECUTABLE}"
  JSON_PEER_DIR="${PROJECT_SOURCE_DIR}/testing/json_peer")
