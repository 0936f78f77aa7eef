# The client control library: conversions, the model and the event queue on
# their own.
corvane_test(control_model_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/node_record_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/dll_model_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/event_queue_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/controller_test.cpp
  LIBS corvane_control)
