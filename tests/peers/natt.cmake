# The external address probe: its wire bytes and socket binding on loopback,
# and LocalInterfaceState against testing/probe in the NAT world (root; 77
# skips).
corvane_test(peers_natt_tools_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/natt_tools_test.cpp
  LIBS corvane_peers)

add_executable(corvane-natt-probe-tool ${CMAKE_CURRENT_LIST_DIR}/natt_probe_tool.cpp)
target_link_libraries(corvane-natt-probe-tool PRIVATE corvane_peers)

add_test(NAME peers_natt_probe_world
  COMMAND env CVNET_NAT=1 ${PROJECT_SOURCE_DIR}/testing/net/world run /usr/bin/python3
          ${CMAKE_CURRENT_LIST_DIR}/natt_probe_world_test.py
          $<TARGET_FILE:corvane-natt-probe-tool> ${PROJECT_SOURCE_DIR}/testing/probe/probe.py)
set_tests_properties(peers_natt_probe_world PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

corvane_test(peers_udp_hole_puncher_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/udp_hole_puncher_test.cpp
  LIBS corvane_peers)

corvane_test(peers_udt_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/udt_ctcp_test.cpp
  LIBS corvane_peers)

corvane_test(peers_udt_link_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/udt_transport_test.cpp
  LIBS corvane_peers)

# Two nodes behind masquerading routers punch, link over UDT and move data.
add_executable(corvane-natt-link-tool ${CMAKE_CURRENT_LIST_DIR}/natt_link_tool.cpp)
target_link_libraries(corvane-natt-link-tool PRIVATE corvane_peers)
add_test(NAME peers_natt_punch_world
  COMMAND env CVNET_NAT=1 ${PROJECT_SOURCE_DIR}/testing/net/world run /usr/bin/python3
          ${CMAKE_CURRENT_LIST_DIR}/natt_punch_world_test.py
          $<TARGET_FILE:corvane-natt-link-tool> ${PROJECT_SOURCE_DIR}/testing/probe/probe.py)
set_tests_properties(peers_natt_punch_world PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

corvane_test(peers_udp_links_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/udp_links_test.cpp
  LIBS corvane_peers_test_rig)

# Two link drivers behind filtering routers, the test as their server: UDP
# connections and channels over UDT, stops, blocked UDP, a randomising router.
add_test(NAME peers_natt_driver_world
  COMMAND env CVNET_NAT=1 ${PROJECT_SOURCE_DIR}/testing/net/world run /usr/bin/python3
          ${CMAKE_CURRENT_LIST_DIR}/natt_driver_world_test.py
          $<TARGET_FILE:corvane-link-driver> ${PROJECT_SOURCE_DIR}/testing/ca/corvane-ca
          ${CORVANE_TEST_CA_DIR} ${PROJECT_SOURCE_DIR}/testing/probe/probe.py)
set_tests_properties(peers_natt_driver_world PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
