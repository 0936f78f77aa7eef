# Helpers shared by the service's tests: a control client over the anonymous
# TLS link, a recording session double and a service run under its own root.
add_library(corvane_service_test_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/control_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recording_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service_process.cpp)
target_link_libraries(corvane_service_test_support PUBLIC corvane_service corvane_test_support
                      corvane_test_proxies)

# The control client as a program, for clients of other local users.
add_executable(service_control_client ${CMAKE_CURRENT_LIST_DIR}/control_client_program.cpp)
target_link_libraries(service_control_client PRIVATE corvane_service_test_support)
