# The menus, the account actions, the proxy page and the log archive's
# dialog over the fake control library, on the real window.
corvane_gui_test(gui_menus_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/log_archive_window_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/manage_menu_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/menus_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/proxy_page_test.cpp
  LIBS corvane_gui corvane_fake_cv_api PkgConfig::LIBZIP)
