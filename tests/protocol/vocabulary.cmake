# The vocabulary test links only the standard library and GoogleTest: the
# headers must stay usable without corvane_protocol.
corvane_test(protocol_vocabulary_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vocabulary_test.cpp)
target_include_directories(protocol_vocabulary_tests PRIVATE ${PROJECT_SOURCE_DIR})

corvane_test(protocol_compression_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/compression_test.cpp
  LIBS corvane_protocol)
