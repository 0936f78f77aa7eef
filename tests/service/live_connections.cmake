# A live connection between two nodes of a world through a restart of the
# central stand-in without its connection table (learnt back, or not: then
# the server refuses the disconnect), and through a lock of its device
# (testing/world; root only, 77 skips).
foreach(mode central-restart central-forgot lock)
  add_test(NAME service_live_connections_${mode}
    COMMAND ${PROJECT_SOURCE_DIR}/testing/world/world --build ${CMAKE_BINARY_DIR} --nodes 2
            --device "1:plug 1-1 1 2 product=Demo"
            run /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/live_connections_world_test.py
            ${mode} ${CMAKE_BINARY_DIR}/cli/cvcli)
  set_tests_properties(service_live_connections_${mode} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endforeach()
