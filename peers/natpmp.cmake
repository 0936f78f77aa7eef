# NAT-PMP client library (Debian libnatpmp-dev).
find_path(NATPMP_INCLUDE_DIR natpmp.h REQUIRED)
find_library(NATPMP_LIBRARY natpmp REQUIRED)
target_include_directories(corvane_peers SYSTEM PRIVATE ${NATPMP_INCLUDE_DIR})
target_compile_definitions(corvane_peers PRIVATE ENABLE_STRNATPMPERR)
target_link_libraries(corvane_peers PUBLIC ${NATPMP_LIBRARY})
