# The whole engine on the stand-in controller and the simulated device, which
# are built with the tests.
if(TARGET corvane_testing_engine_rig AND TARGET corvane_tls_test_support)
  corvane_bench(usb_engine_rig_bench
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_rig_bench.cpp
    LIBS corvane_testing_engine_rig corvane_usb_engine corvane_tls_test_support)
endif()
