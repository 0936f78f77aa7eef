# The C API as a C11 program sees it: the header alone, warnings as errors.
add_executable(control_c_api_test ${CMAKE_CURRENT_LIST_DIR}/cv_api_c_test.c)
set_target_properties(control_c_api_test PROPERTIES
  C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF LINKER_LANGUAGE CXX)
# The project's C++-only warning means nothing to the C compiler.
get_target_property(c_api_options control_c_api_test COMPILE_OPTIONS)
list(REMOVE_ITEM c_api_options -Wnon-virtual-dtor)
set_target_properties(control_c_api_test PROPERTIES COMPILE_OPTIONS "${c_api_options}")
target_compile_options(control_c_api_test PRIVATE -Wall -Wextra -Wpedantic -Werror)
target_include_directories(control_c_api_test PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(control_c_api_test PRIVATE corvane_control)
add_test(NAME ControlCApi.EveryFunctionFromC COMMAND control_c_api_test)
set_tests_properties(ControlCApi.EveryFunctionFromC PROPERTIES TIMEOUT 120)
