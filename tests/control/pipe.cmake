# The controller, its command manager and the notifications against the
# control-service stand-in (testing/json_peer/control_service.py) on loopback.
add_library(corvane_control_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/service_stand_in.cpp
            ${CMAKE_CURRENT_LIST_DIR}/library_fixture.cpp)
target_link_libraries(corvane_control_test_support PUBLIC corvane_control corvane_tls_test_support
                      corvane_test_proxies GTest::gtest)
target_compile_definitions(corvane_control_test_support PRIVATE
  PYTHON3="${Python3_EXECUTABLE}"
  CONTROL_SERVICE="${PROJECT_SOURCE_DIR}/testing/json_peer/control_service.py")

corvane_test(control_pipe_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipe_test.cpp
  LIBS corvane_control_test_support)

corvane_test(control_command_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commands_test.cpp
  LIBS corvane_control_test_support)
