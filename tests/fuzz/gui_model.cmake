# The GUI library calls the control library's C API: the fake stands in.
if(NOT TARGET corvane_fake_cv_api)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/support/fake_cv_api
                   ${CMAKE_BINARY_DIR}/tests/support/fake_cv_api)
endif()
corvane_fuzzer(gui_model SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_model_fuzz.cpp
               LIBS corvane_gui corvane_fake_cv_api corvane_fuzz_support)

