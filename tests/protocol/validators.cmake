corvane_test(protocol_validator_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/validator_test.cpp ${CMAKE_CURRENT_LIST_DIR}/node_schemas_test.cpp
  LIBS corvane_protocol)
