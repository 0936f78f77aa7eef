# What `cmake --install` lays out, under the configured prefix and another,
# the unit systemd-analyze checks and when it restarts the service, the
# installed service and cvcli run under a private root, and where the unit
# goes for each prefix.
add_test(NAME service_install
  COMMAND /bin/bash ${CMAKE_CURRENT_LIST_DIR}/install_test.sh ${CMAKE_BINARY_DIR}
          ${PROJECT_SOURCE_DIR} $<TARGET_FILE:corvaned-with-suites>)
set_tests_properties(service_install PROPERTIES TIMEOUT 300)
