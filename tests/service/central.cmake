# The central stand-in's account model and brokering, against two fake nodes
# on loopback.
add_test(NAME service_central_broker
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/central_broker_test.py
          ${PROJECT_SOURCE_DIR}/testing/central/central.py
          ${PROJECT_SOURCE_DIR}/testing/ca/corvane-ca ${CORVANE_TEST_CA_DIR})
set_tests_properties(service_central_broker PROPERTIES TIMEOUT 300)

# The world launcher (testing/world/world) for end-to-end tests in C++: the
# central stand-in it hosts, the nodes' control clients.
add_library(corvane_world_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/central_world.cpp)
target_link_libraries(corvane_world_test_support PUBLIC corvane_central_test_support)
target_compile_definitions(corvane_world_test_support PRIVATE
  CORVANE_WORLD_SCRIPT="${PROJECT_SOURCE_DIR}/testing/world/world"
  CORVANE_BUILD_DIR="${PROJECT_BINARY_DIR}")
add_dependencies(corvane_world_test_support corvaned-sim service_control_client)

# The world launcher removes what it made on every way out (needs root: 77
# skips).
add_test(NAME service_world_teardown
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/central_world_test.py
          ${PROJECT_SOURCE_DIR}/testing/world/world ${PROJECT_BINARY_DIR})
set_tests_properties(service_world_teardown PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
