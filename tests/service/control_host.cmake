# The local control server: identification, pre-login, bounds and bad input,
# with clients of this and of other local users.
corvane_test(service_control_host_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_host_test.cpp
  LIBS corvane_service_test_support corvane_tls_test_support corvane_tls_load_support)
target_compile_definitions(service_control_host_tests PRIVATE
  CONTROL_CLIENT_PROGRAM="$<TARGET_FILE:service_control_client>")
add_dependencies(service_control_host_tests service_control_client)
