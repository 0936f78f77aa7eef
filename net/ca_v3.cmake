# The built-in certification authority, compiled in as corvane_ca_v3.
set(CORVANE_CA_PEM "" CACHE FILEPATH
    "PEM certificate of the built-in authority; empty: a test authority made in the build tree")
if(CORVANE_CA_PEM)
  set(_ca_pem ${CORVANE_CA_PEM})
  # Tests that issue certificates need the key, which only the test authority has.
  set(CORVANE_TEST_CA_DIR "" CACHE INTERNAL "")
else()
  set(_ca_dir ${PROJECT_BINARY_DIR}/testing/ca)
  execute_process(COMMAND ${PROJECT_SOURCE_DIR}/testing/ca/corvane-ca init ${_ca_dir}
                  RESULT_VARIABLE _ca_result)
  if(NOT _ca_result EQUAL 0)
    message(FATAL_ERROR "could not make the test certification authority in ${_ca_dir}")
  endif()
  set(_ca_pem ${_ca_dir}/ca.pem)
  set(CORVANE_TEST_CA_DIR ${_ca_dir} CACHE INTERNAL "")
endif()
file(READ ${_ca_pem} CORVANE_CA_TEXT)
if(NOT CORVANE_CA_TEXT MATCHES "-----BEGIN CERTIFICATE-----")
  message(FATAL_ERROR "${_ca_pem} holds no PEM certificate")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_ca_pem})
configure_file(${CMAKE_CURRENT_LIST_DIR}/ca_v3.cpp.in ${CMAKE_CURRENT_BINARY_DIR}/ca_v3.cpp @ONLY)
target_sources(corvane_net PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/ca_v3.cpp)
