# The account session against the stand-in central server, in process.
add_library(corvane_central_test_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/central_stand_in.cpp)
target_link_libraries(corvane_central_test_support PUBLIC corvane_service_test_support
                      corvane_tls_test_support)
target_compile_definitions(corvane_central_test_support PUBLIC
  CORVANE_CENTRAL_PY="${PROJECT_SOURCE_DIR}/testing/central/central.py")

corvane_test(service_session_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_environment.cpp
          ${CMAKE_CURRENT_LIST_DIR}/session_link_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/session_faults_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/session_identity_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/central_stand_in_test.cpp
  LIBS corvane_central_test_support)
