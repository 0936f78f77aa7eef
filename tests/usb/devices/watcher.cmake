corvane_test(usb_watcher_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/notifications_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/owner_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/command_pipe_test.cpp
  LIBS corvane_usb_devices corvane_testing_udev)
