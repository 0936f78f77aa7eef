# The link connector on loopback: a recording session, node certificates
# under the test authority, scripted listeners and connectors.
add_library(corvane_peers_test_rig STATIC ${CMAKE_CURRENT_LIST_DIR}/connector_rig.cpp)
target_link_libraries(corvane_peers_test_rig PUBLIC corvane_peers corvane_tls_test_support
                      GTest::gtest)

corvane_test(peers_connector_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_connector_test.cpp
  LIBS corvane_peers_test_rig corvane_tls_load_support)

corvane_test(peers_relay_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_links_test.cpp
  LIBS corvane_peers_test_rig)
target_compile_definitions(peers_relay_tests PRIVATE
  CORVANE_RELAY="${PROJECT_SOURCE_DIR}/testing/relay/relay.py")
