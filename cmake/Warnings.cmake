# Warning and sanitizer flags for every target of the project.
add_compile_options(-Wall -Wextra -Wformat=2 -Wnon-virtual-dtor)
if(CORVANE_PCH)
  # A precompiled header that cannot be used is a warning, not a silent slow path.
  add_compile_options(-Winvalid-pch)
endif()
if(CORVANE_WERROR)
  add_compile_options(-Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
    # At -O3, GCC 12 reports false overlaps and out-of-bounds copies inside
    # std::string and std::vector; they stay warnings so a Release build
    # with -Werror still builds.
    add_compile_options($<$<CONFIG:Release>:-Wno-error=restrict>
                        $<$<CONFIG:Release>:-Wno-error=array-bounds>
                        $<$<CONFIG:Release>:-Wno-error=stringop-overflow>)
  endif()
endif()

# The sanitizer build and the fuzz build may be one: then the libraries are
# compiled once, with the fuzzer's coverage, and serve both the sanitizer test
# run and the fuzz targets (which alone link the fuzzer's main).
if(CORVANE_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "CORVANE_FUZZ needs clang (configure with CXX=clang++ CC=clang)")
endif()
if(CORVANE_SANITIZE STREQUAL "thread")
  if(CORVANE_FUZZ)
    message(FATAL_ERROR "CORVANE_FUZZ goes with the ASan+UBSan build, not ThreadSanitizer")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  # libudt instantiates a few standard templates itself (its socket sets and
  # lists) and exports them. A program's own copy of one would stand in for
  # libudt's and run UDT's data through instrumented code, while UDT's locks
  # stay unseen in libudt (tests/tsan.supp ignores its calls): every UDT link
  # would report UDT's own sets. The programs keep those copies to themselves.
  add_link_options(-Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/udt_templates.map)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 warns that std::atomic_thread_fence is not supported by the
    # thread sanitizer (in headers the project does not own).
    add_compile_options(-Wno-tsan)
  endif()
elseif(CORVANE_SANITIZE OR CORVANE_FUZZ)
  # Undefined behaviour is a finding like any other: it ends the run instead
  # of printing and going on.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
  if(CORVANE_FUZZ)
    add_compile_options(-fsanitize=fuzzer-no-link)
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 reports false uninitialised uses inside the standard library
    # (std::regex, std::function) once the sanitizers are on.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()
