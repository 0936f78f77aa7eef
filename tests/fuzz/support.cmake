# What several fuzz targets share: a network of the process's own, a private
# root, a message link that records what is sent on it, the lines of an
# input; and a session of the service without a central server.
add_library(corvane_fuzz_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/support/fault.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/fuzzer_flags.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/message_lines.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/own_network.cpp
  ${CMAKE_CURRENT_LIST_DIR}/support/recording_connection.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/temp_root.cpp
  ${PROJECT_SOURCE_DIR}/tests/support/scratch_dir.cpp)
target_include_directories(corvane_fuzz_support PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(corvane_fuzz_support PUBLIC corvane_net)

add_library(corvane_fuzz_session_rig STATIC ${CMAKE_CURRENT_LIST_DIR}/support/session_rig.cpp)
target_link_libraries(corvane_fuzz_session_rig PUBLIC corvane_fuzz_support corvane_service)
