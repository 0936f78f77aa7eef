# Part of `cmake --install`: fills in the service's unit for the prefix that is
# being installed to, `--prefix` included, so that ExecStart names the program
# this same install writes, and puts the unit where the service manager looks
# for units of that prefix: /lib/systemd/system (Debian's) for /usr,
# PREFIX/lib/systemd/system for any other (/usr/local/lib/systemd/system for
# /usr/local, which the manager searches), or UNIT_DIR when one is named.
# DESTDIR stages the unit as it does every other file; ExecStart keeps the
# final path.
#
#   corvaned_install_unit(TEMPLATE OUTPUT SBIN_DIR UNIT_DIR)
# SBIN_DIR is where the program is installed (relative: below the prefix),
# OUTPUT the build tree's copy of the filled-in unit, UNIT_DIR empty or the
# configured CORVANE_SYSTEMD_UNIT_DIR.
function(corvaned_install_unit template output sbin_dir unit_dir)
  if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_PREFIX}")
    message(FATAL_ERROR "the service's unit needs an absolute install prefix, "
                        "not \"${CMAKE_INSTALL_PREFIX}\"")
  endif()
  cmake_path(SET prefix NORMALIZE "${CMAKE_INSTALL_PREFIX}")
  # An absolute directory stays as it is, as install() keeps it.
  cmake_path(APPEND prefix "${sbin_dir}" "corvaned" OUTPUT_VARIABLE CORVANED_INSTALLED)
  cmake_path(NORMAL_PATH CORVANED_INSTALLED)
  if(unit_dir)
    cmake_path(APPEND prefix "${unit_dir}" OUTPUT_VARIABLE destination)
  elseif(prefix MATCHES "^/usr/*$")
    set(destination /lib/systemd/system)
  else()
    cmake_path(APPEND prefix lib systemd system OUTPUT_VARIABLE destination)
  endif()
  cmake_path(NORMAL_PATH destination)
  configure_file("${template}" "${output}" @ONLY)
  file(INSTALL DESTINATION "${destination}" TYPE FILE FILES "${output}")
  # file(INSTALL) lists what it wrote in this scope; the manifest is written
  # from the caller's.
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()
