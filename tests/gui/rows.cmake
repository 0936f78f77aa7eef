# The rows of the device list: computer, device and share-settings rows.
corvane_gui_test(gui_row_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/header_item_widget_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/usb_item_widget_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/invites_item_widget_test.cpp
  LIBS corvane_gui corvane_fake_cv_api)
# The main window's device list, assembled from scripted library events, and
# the server's and other accounts' texts in every widget that shows them.
corvane_gui_test(gui_device_list_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/device_list_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/foreign_text_test.cpp
  LIBS corvane_gui corvane_fake_cv_api)
