# The USB transport as a shared device's owner on the engine rig, with the
# owner calls from the test or from the hot-plug watcher.
corvane_test(usb_owner_rig_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/owner_rig_test.cpp
  LIBS corvane_usb_link_test_support corvane_testing_engine_rig corvane_testing_udev)
