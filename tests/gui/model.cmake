# The records, the data model and the web addresses.
corvane_gui_test(gui_model_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/record_builders_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/model_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/model_threads_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/web_addresses_test.cpp
  LIBS corvane_gui corvane_fake_cv_api)
