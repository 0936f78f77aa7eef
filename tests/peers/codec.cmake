# The link connector's wire formats: handshake, relay request and reply,
# certificate serial texts.
corvane_test(peers_codec_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/handshake_codec_test.cpp
  LIBS corvane_peers)
target_compile_definitions(peers_codec_tests PRIVATE
  CORVANE_GOLDEN_READER="${CMAKE_CURRENT_LIST_DIR}/golden_reader.py")
