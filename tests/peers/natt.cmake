# The external address probe: its wire bytes and socket binding on loopback,
# and LocalInterfaceState against testing/probe in the NAT world (root; 77
# skips).
corvane_test(peers_natt_tools_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/natt_tools_test.cpp
  LIBS corvane_peers)

# A test script run by python3 inside a fresh NAT world (root; 77 skips).
function(corvane_nat_world_test name script)
  add_test(NAME ${name}
    COMMAND env CVNET_NAT=1 CVNET_DEADLINE=270 ${PROJECT_SOURCE_DIR}/testing/net/world run /usr/bin/python3
            ${CMAKE_CURRENT_LIST_DIR}/${script} ${ARGN})
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endfunction()

add_executable(corvane-natt-probe-tool ${CMAKE_CURRENT_LIST_DIR}/natt_probe_tool.cpp)
target_link_libraries(corvane-natt-probe-tool PRIVATE corvane_peers)

corvane_nat_world_test(peers_natt_probe_world natt_probe_world_test.py
  $<TARGET_FILE:corvane-natt-probe-tool> ${PROJECT_SOURCE_DIR}/testing/probe/probe.py)

corvane_test(peers_udp_hole_puncher_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/udp_hole_puncher_test.cpp
  LIBS corvane_peers)

corvane_test(peers_udt_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/udt_ctcp_test.cpp
  LIBS corvane_peers)

corvane_test(peers_udt_link_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/udt_transport_test.cpp
  LIBS corvane_peers corvane_peers_netns)

# Two nodes behind masquerading routers punch, link over UDT and move data.
add_executable(corvane-natt-link-tool ${CMAKE_CURRENT_LIST_DIR}/natt_link_tool.cpp)
target_link_libraries(corvane-natt-link-tool PRIVATE corvane_peers)
corvane_nat_world_test(peers_natt_punch_world natt_punch_world_test.py
  $<TARGET_FILE:corvane-natt-link-tool> ${PROJECT_SOURCE_DIR}/testing/probe/probe.py)

corvane_test(peers_udp_links_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/udp_links_test.cpp
  LIBS corvane_peers_test_rig)

# Two link drivers behind filtering routers, the test as their server: UDP
# connections and channels over UDT, stops, blocked UDP, a randomising router.
corvane_nat_world_test(peers_natt_driver_world natt_driver_world_test.py
  $<TARGET_FILE:corvane-link-driver> ${PROJECT_SOURCE_DIR}/testing/ca/corvane-ca
  ${CORVANE_TEST_CA_DIR} ${PROJECT_SOURCE_DIR}/testing/probe/probe.py)
