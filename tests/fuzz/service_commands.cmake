# The central server's commands and the control clients' commands, at the
# tables of a session that runs in the fuzz process.
corvane_fuzzer(master_commands SOURCES ${CMAKE_CURRENT_LIST_DIR}/master_commands_fuzz.cpp
               LIBS corvane_fuzz_session_rig)
corvane_fuzzer(control_commands SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_commands_fuzz.cpp
               LIBS corvane_fuzz_session_rig)
# The control server's pre-login stage, over a socket pair.
corvane_fuzzer(prelogin_commands SOURCES ${CMAKE_CURRENT_LIST_DIR}/prelogin_commands_fuzz.cpp
               LIBS corvane_fuzz_support corvane_service)
