# The internal log archive without a window: candidates, name and ZIP file.
corvane_gui_test(gui_log_archive_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_archive_test.cpp
  LIBS corvane_gui corvane_fake_cv_api PkgConfig::LIBZIP)
