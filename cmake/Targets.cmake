# corvane_library(<name> <sources...>): one static library per source folder.
# Headers are included by their path from the repository root ("core/logging.h").
function(corvane_library name)
  add_library(${name} STATIC ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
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
