# The recording double of the command operations, over the fake C API.
add_library(corvane_cli_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/recording_operations.cpp)
target_link_libraries(corvane_cli_test_support PUBLIC corvane_cli corvane_fake_cv_api)

# cvcli over the fake: the process-level tests run it under a private root.
add_executable(cvcli-fake ${CMAKE_CURRENT_LIST_DIR}/cvcli_fake_main.cpp)
target_link_libraries(cvcli-fake PRIVATE corvane_cli_test_support)

corvane_test(cli_command_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/help_markup_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/option_parser_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/command_help_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/command_line_base_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/command_arguments_test.cpp
  LIBS corvane_cli_test_support)
target_compile_definitions(cli_command_tests PRIVATE
  CLI_GOLDEN_DIR="${CMAKE_CURRENT_LIST_DIR}/goldens")


# The operations over the fake C API: result waiting, listings, commands.
corvane_test(cli_operation_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/result_waiting_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/listings_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/operations_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/password_prompt_test.cpp
  LIBS corvane_cli_test_support)
target_compile_definitions(cli_operation_tests PRIVATE
  CLI_GOLDEN_DIR="${CMAKE_CURRENT_LIST_DIR}/goldens")

# The real program over the control library, against the control-service
# stand-in on loopback.
corvane_test(cli_end_to_end_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cvcli_end_to_end_test.cpp
  LIBS corvane_control_test_support)
target_compile_definitions(cli_end_to_end_tests PRIVATE CVCLI="$<TARGET_FILE:cvcli>")
add_dependencies(cli_end_to_end_tests cvcli)
