# Warning and sanitizer flags for every target of the project.
add_compile_options(-Wall -Wextra -Wformat=2 -Wnon-virtual-dtor)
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

if(CORVANE_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 warns that std::atomic_thread_fence is not supported by the
    # thread sanitizer (in headers the project does not own).
    add_compile_options(-Wno-tsan)
  endif()
elseif(CORVANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 reports false uninitialised uses inside the standard library
    # (std::regex, std::function) once the sanitizers are on.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()

if(CORVANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "CORVANE_FUZZ needs clang (configure with CXX=clang++ CC=clang)")
  endif()
  # Undefined behaviour is a finding like any other: it ends the run instead
  # of printing and going on.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined)
endif()
