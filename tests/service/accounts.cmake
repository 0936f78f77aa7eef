# The account model, banners, team, invites and node records of a session.
corvane_test(service_account_lists_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/banner_cache_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/server_list_limits_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/device_invites_test.cpp
  LIBS corvane_service)

corvane_test(service_session_accounts_tests
  SOURCES $<TARGET_OBJECTS:corvane_session_environment>
          ${CMAKE_CURRENT_LIST_DIR}/session_accounts_test.cpp
  LIBS corvane_central_test_support)
