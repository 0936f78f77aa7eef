# The client library's calls into the control library are resolved even where
# the parser alone is fuzzed: a unity build links them in as one object.
corvane_fuzzer(command_line SOURCES ${CMAKE_CURRENT_LIST_DIR}/command_line_fuzz.cpp
               LIBS corvane_cli corvane_control)
