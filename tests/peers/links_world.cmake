# Two link drivers in network namespaces (testing/net): direct links in
# "pair", relay links in "world". They need root (77: skipped otherwise).
set(_links_python /usr/bin/python3)
set(_links_args $<TARGET_FILE:corvane-link-driver> ${PROJECT_SOURCE_DIR}/testing/ca/corvane-ca
    ${CORVANE_TEST_CA_DIR})
add_test(NAME peers_pair_links
  COMMAND ${PROJECT_SOURCE_DIR}/testing/net/pair run ${_links_python}
          ${CMAKE_CURRENT_LIST_DIR}/pair_links_test.py ${_links_args})
set_tests_properties(peers_pair_links PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)

add_test(NAME peers_world_relay_links
  COMMAND ${PROJECT_SOURCE_DIR}/testing/net/world run ${_links_python}
          ${CMAKE_CURRENT_LIST_DIR}/world_relay_test.py ${_links_args}
          ${PROJECT_SOURCE_DIR}/testing/relay/relay.py)
set_tests_properties(peers_world_relay_links PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
