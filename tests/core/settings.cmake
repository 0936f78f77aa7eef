add_executable(config_writer_program ${CMAKE_CURRENT_LIST_DIR}/config_writer_program.cpp)
target_link_libraries(config_writer_program PRIVATE corvane_core)

corvane_test(core_settings_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/settings_global_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/settings_notifier_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/settings_paths_test.cpp
  LIBS corvane_core)
target_compile_definitions(core_settings_tests PRIVATE
  CONFIG_WRITER_PROGRAM="$<TARGET_FILE:config_writer_program>")
add_dependencies(core_settings_tests config_writer_program)

corvane_test(core_platform_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/platform_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/console_user_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sock_diag_wire_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/administrators_test.cpp
  LIBS corvane_core corvane_testing_sock_diag)
