# The central stand-in's account model and brokering, against two fake nodes
# on loopback.
add_test(NAME service_central_broker
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/central_broker_test.py
          ${PROJECT_SOURCE_DIR}/testing/central/central.py
          ${PROJECT_SOURCE_DIR}/testing/ca/corvane-ca ${CORVANE_TEST_CA_DIR})
set_tests_properties(service_central_broker PROPERTIES TIMEOUT 300)
