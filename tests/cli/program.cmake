corvane_test(cli_program_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cvcli_program_test.cpp
  LIBS corvane_fake_cv_api corvane_cli_test_support)
target_compile_definitions(cli_program_tests PRIVATE
  CVCLI_FAKE="$<TARGET_FILE:cvcli-fake>"
  CLI_GOLDEN_DIR="${CMAKE_CURRENT_LIST_DIR}/goldens")
add_dependencies(cli_program_tests cvcli-fake)
