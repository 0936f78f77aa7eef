corvane_fuzzer(device_id SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_id_fuzz.cpp LIBS corvane_core)
