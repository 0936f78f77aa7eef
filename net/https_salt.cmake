# The text that signs the account server's forms; it must equal the server's.
# The default serves the tests and the stand-in account server only.
set(CORVANE_HTTPS_SALT "Tst8Salt" CACHE STRING
    "8 ASCII letters and digits signing account-server forms (must match the server)")
if(NOT CORVANE_HTTPS_SALT MATCHES "^[A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9][A-Za-z0-9]$")
  message(FATAL_ERROR "CORVANE_HTTPS_SALT must be 8 ASCII letters and digits")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/https_salt.cpp.in ${CMAKE_CURRENT_BINARY_DIR}/https_salt.cpp
               @ONLY)
target_sources(corvane_net PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/https_salt.cpp)
