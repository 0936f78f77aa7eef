# The Python stand-ins stop quietly on SIGINT and SIGTERM and remove what they
# made.
add_test(NAME service_stand_ins_stop
  COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/stand_ins_stop_test.py
          ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/testing/ca/corvane-ca
          ${CORVANE_TEST_CA_DIR})
set_tests_properties(service_stand_ins_stop PROPERTIES TIMEOUT 120)
