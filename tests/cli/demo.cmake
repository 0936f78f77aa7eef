# The README's demo, whole, interrupted half-way as a user may, and without
# node A's device: it passes only whole, and nothing it made is left behind (root; 77 skips). It runs on
# the world of testing/world, as do cvcli's two-node checks.
if(EXISTS ${PROJECT_SOURCE_DIR}/testing/world/world)
  foreach(mode full interrupted missing)
    add_test(NAME cli_demo_${mode}
      COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/demo_test.py
              ${PROJECT_SOURCE_DIR}/testing/demo/demo ${CMAKE_BINARY_DIR} ${mode})
    set_tests_properties(cli_demo_${mode} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
  endforeach()
  add_test(NAME cli_cvcli_two_nodes
    COMMAND ${PROJECT_SOURCE_DIR}/testing/world/world --build ${CMAKE_BINARY_DIR} --nodes 2
            --device "1:plug 1-1 1 2 product=Demo"
            run /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/cvcli_world_test.py
            ${CMAKE_BINARY_DIR}/cli/cvcli)
  set_tests_properties(cli_cvcli_two_nodes PROPERTIES TIMEOUT 300)
  # The same commands while every settings save of the nodes takes a second,
  # as on a loaded disk; node 1 runs without its host-controller driver.
  add_test(NAME cli_cvcli_slow_disk
    COMMAND ${CMAKE_COMMAND} -E env CORVANE_SIM_TIMINGS=settings_sync_ms=1000
            ${PROJECT_SOURCE_DIR}/testing/world/world --build ${CMAKE_BINARY_DIR} --nodes 2
            --device "1:plug 1-1 1 2 product=Demo" --node-config 1:moduless=1
            run /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/cvcli_slow_disk_test.py
            ${CMAKE_BINARY_DIR}/cli/cvcli)
  set_tests_properties(cli_cvcli_slow_disk PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
