# libudev's real back end against umockdev's testbed, when Debian's umockdev
# is installed (its wrapper preloads the fake /sys and event sockets).
find_program(UMOCKDEV_WRAPPER umockdev-wrapper)
pkg_check_modules(UMOCKDEV IMPORTED_TARGET umockdev-1.0)
if(UMOCKDEV_WRAPPER AND UMOCKDEV_FOUND)
  add_executable(usb_udev_umockdev_tests
    ${CMAKE_CURRENT_LIST_DIR}/udev_umockdev_test.cpp
    $<TARGET_OBJECTS:corvane_test_process_root>)
  target_link_libraries(usb_udev_umockdev_tests PRIVATE corvane_usb_devices PkgConfig::UMOCKDEV
                        corvane_test_support GTest::gtest_main)
  add_test(NAME UdevUmockdev COMMAND ${UMOCKDEV_WRAPPER} $<TARGET_FILE:usb_udev_umockdev_tests>)
  # The preload library comes before the sanitizer runtime, and glib keeps
  # its type system until exit.
  set_tests_properties(UdevUmockdev PROPERTIES TIMEOUT 120
    ENVIRONMENT "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0")
else()
  message(STATUS "umockdev not found: the libudev back end is not tested against it")
endif()
