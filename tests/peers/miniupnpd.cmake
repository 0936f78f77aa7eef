corvane_test(miniupnpd_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/miniupnpd_test.cpp ${CMAKE_CURRENT_LIST_DIR}/line_process.cpp
  LIBS corvane_peers_netns corvane_test_miniupnpd corvane_core)
target_compile_definitions(miniupnpd_tests PRIVATE
  CORVANE_MAPPER_DRIVER="$<TARGET_FILE:corvane-mapper-driver>")
add_dependencies(miniupnpd_tests corvane-mapper-driver)
