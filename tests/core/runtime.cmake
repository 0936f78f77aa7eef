add_executable(main_loop_program ${CMAKE_CURRENT_LIST_DIR}/main_loop_program.cpp)
target_link_libraries(main_loop_program PRIVATE corvane_core)

corvane_test(core_runtime_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/logging_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/main_loop_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rotating_file_writer_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/scratch_dir_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/semaphore_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/signal_line_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/system_root_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tools_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/transport_errors_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/work_loop_test.cpp
  LIBS corvane_core OpenSSL::Crypto)
target_compile_definitions(core_runtime_tests PRIVATE
  MAIN_LOOP_PROGRAM="$<TARGET_FILE:main_loop_program>")
add_dependencies(core_runtime_tests main_loop_program)
