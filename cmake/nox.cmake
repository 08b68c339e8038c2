# Shared build settings: warnings, sanitizers, and helpers for the agent's libraries.

set(NOX_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wformat -Wformat-security -Wcast-align
    -Wnull-dereference -Wdouble-promotion)
if(NOX_WERROR)
  list(APPEND NOX_WARNINGS -Werror)
endif()
set(NOX_CXX_WARNINGS ${NOX_WARNINGS} -Wnon-virtual-dtor)

if(NOX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(NOX_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT NOX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "NOX_SANITIZE must be empty, address or thread")
endif()

# NOX_FUZZ (clang only): every object carries libFuzzer's coverage instrumentation, and fuzz/ adds a libFuzzer
# program beside each replaying fuzz test (the fuzz preset).
option(NOX_FUZZ "Build the libFuzzer programs of fuzz/ (clang)" OFF)
if(NOX_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "NOX_FUZZ needs clang")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# nox_target(<target>): our warnings on one target.
function(nox_target target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${NOX_CXX_WARNINGS}>
    $<$<COMPILE_LANGUAGE:C>:${NOX_WARNINGS}>)
endfunction()

# nox_agent_library(<target> <file name without suffix> [EXPORT_MAP <file>] SOURCES ...): one shared library
# of the agent, installed into the root's bin folder under the given file name. On ELF, EXPORT_MAP is the
# version script that names everything the library exports (the C++ runtime's template instantiations and
# the static libraries linked in stay inside), and a plain build insists that every name the library uses
# is found at link time (sanitizer runtimes live in the executable, so sanitized builds cannot).
function(nox_agent_library target file_name)
  cmake_parse_arguments(ARG "" "EXPORT_MAP" "SOURCES" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${file_name} PREFIX "")
  nox_target(${target})
  if(NOT WIN32)
    if(ARG_EXPORT_MAP)
      target_link_options(${target} PRIVATE -Wl,--version-script=${ARG_EXPORT_MAP} -Wl,--exclude-libs,ALL)
      set_target_properties(${target} PROPERTIES LINK_DEPENDS ${ARG_EXPORT_MAP})
    endif()
    if(NOX_SANITIZE STREQUAL "")
      target_link_options(${target} PRIVATE -Wl,--no-undefined)
    endif()
  endif()
  install(TARGETS ${target} LIBRARY DESTINATION bin RUNTIME DESTINATION bin)
endfunction()
