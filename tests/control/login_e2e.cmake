# The computer login end to end: the library, corvaned-sim, testing/central
# and the account-server stand-in, all on loopback. The world is shared with
# cvcli's own end-to-end tests.
add_library(corvane_login_e2e_world STATIC ${CMAKE_CURRENT_LIST_DIR}/login_e2e_world.cpp)
target_link_libraries(corvane_login_e2e_world PUBLIC corvane_central_test_support)
target_compile_definitions(corvane_login_e2e_world PRIVATE
  LOGIN_E2E_HTTPS_SALT="${CORVANE_HTTPS_SALT}"
  LOGIN_E2E_ACCOUNT_SERVER="${PROJECT_SOURCE_DIR}/testing/account_server/account_server.py"
  LOGIN_E2E_SIM_LAUNCHER="${PROJECT_SOURCE_DIR}/testing/sim_node/corvaned-sim-node"
  LOGIN_E2E_SIM_PROGRAM="$<TARGET_FILE:corvaned-sim>")
add_dependencies(corvane_login_e2e_world corvaned-sim)

corvane_test(control_login_e2e_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/computer_login_e2e_test.cpp
  LIBS corvane_login_e2e_world corvane_control_test_support)
