# The account session against the stand-in central server, in process.
add_library(corvane_central_test_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/central_stand_in.cpp)
target_link_libraries(corvane_central_test_support PUBLIC corvane_service_test_support
                      corvane_tls_test_support corvane_peers_netns)
target_compile_definitions(corvane_central_test_support PUBLIC
  CORVANE_CENTRAL_PY="${PROJECT_SOURCE_DIR}/testing/central/central.py")

# The session tests' program-wide set-up: a network namespace of the
# program's own, so that the sessions' interface watcher and probes never
# reach the machine's network, and the main loop every session's logout runs
# on.
corvane_test_objects(corvane_session_environment
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_environment.cpp
          ${CMAKE_CURRENT_LIST_DIR}/private_network.cpp
  LIBS corvane_central_test_support)

corvane_test(service_session_tests
  SOURCES $<TARGET_OBJECTS:corvane_session_environment>
          ${CMAKE_CURRENT_LIST_DIR}/session_link_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/session_faults_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/session_identity_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/central_stand_in_test.cpp
  LIBS corvane_central_test_support)
