# Compile time: the standard and outside headers that most sources include
# are precompiled (CORVANE_PCH), and a library's sources are compiled a batch
# at a time as one unit (CORVANE_UNITY). Turn either off to compile every file
# on its own, e.g. to check that a file includes everything it uses.
set(CORVANE_COMMON_HEADERS
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <set>
  <sstream> <string> <thread> <utility> <vector>
  <json/value.h>)
set(CORVANE_LIBRARY_HEADERS ${CORVANE_COMMON_HEADERS}
  <openssl/ssl.h> <openssl/evp.h> <boost/asio/ip/address.hpp>)

include(${CMAKE_CURRENT_LIST_DIR}/UnityAlone.cmake)

# corvane_library(<name> <sources...>): one static library per source folder.
# Headers are included by their path from the repository root ("core/logging.h").
function(corvane_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  if(CORVANE_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON)
    # GCC's warning about file-local types inside types of an included file
    # is meant for headers; a source included into its one batch is no header.
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    foreach(source IN LISTS ARGN)
      get_filename_component(absolute ${source} ABSOLUTE)
      file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${absolute})
      if(relative IN_LIST CORVANE_UNITY_ALONE)
        set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
  endif()
  # GCC 12's precompiled headers lose the mark of the standard headers as
  # system headers, so its false out-of-bounds warnings inside std::string
  # (which need optimisation) would fail an optimised build with -Werror:
  # with GCC only the unoptimised test code uses them.
  if(CORVANE_PCH AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_precompile_headers(${name} PRIVATE ${CORVANE_LIBRARY_HEADERS})
  endif()
endfunction()

# corvane_folder_library(<name>): the library of the current source folder,
# made of every .cpp file below it (so that people adding files to one folder
# at the same time never edit the same list). Files named main.cpp are
# programs, not library sources.
function(corvane_folder_library name)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(NOT sources)
    # A folder whose first sources are still being written.
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  corvane_library(${name} ${sources})
endfunction()

# corvane_include_pieces(): includes every *.cmake file of the current folder,
# in name order. Test, benchmark and fuzz folders shared by several topics keep
# one piece per topic.
macro(corvane_include_pieces)
  file(GLOB _corvane_pieces CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _corvane_pieces)
  foreach(_piece IN LISTS _corvane_pieces)
    include(${_piece})
  endforeach()
endmacro()
