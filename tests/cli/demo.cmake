# The README's demo interrupted half-way, as a user may: nothing it made is
# left behind (root; 77 skips). It runs on the world of testing/world.
if(EXISTS ${PROJECT_SOURCE_DIR}/testing/world/world)
  add_test(NAME cli_demo_interrupted
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/demo_test.py
            ${PROJECT_SOURCE_DIR}/testing/demo/demo ${CMAKE_BINARY_DIR} interrupted)
  set_tests_properties(cli_demo_interrupted PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
