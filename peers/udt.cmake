# UDT links over punched UDP sockets: Debian's libudt-dev installs its library
# outside the multiarch directory.
find_library(CORVANE_UDT_LIBRARY udt PATHS /usr/lib REQUIRED)
target_link_libraries(corvane_peers PUBLIC ${CORVANE_UDT_LIBRARY})
