# The GUI library calls the control library's C API: the fake stands in.
if(NOT TARGET corvane_fake_cv_api)
  add_subdirectory(${PROJECT_SOURCE_DIR}/tests/support/fake_cv_api
                   ${CMAKE_BINARY_DIR}/tests/support/fake_cv_api)
endif()
corvane_fuzzer(gui_model SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_model_fuzz.cpp
               LIBS corvane_gui corvane_fake_cv_api corvane_fuzz_support)

# The bars, drawn on Qt's offscreen platform: the desktop libraries' own
# leaks at exit are suppressed as for the GUI test programs, whose
# suppressions come with the tests.
if(CORVANE_TESTS)
  corvane_fuzzer(gui_notifications
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/gui_notifications_fuzz.cpp
            ${PROJECT_SOURCE_DIR}/tests/gui/fake_program_lsan.cpp
    LIBS corvane_gui corvane_fake_cv_api corvane_fuzz_support)
  target_include_directories(fuzz_gui_notifications PRIVATE
    ${PROJECT_BINARY_DIR}/tests/gui/generated)
endif()
