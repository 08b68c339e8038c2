# cJSON, built from Debian's cJSON source package (no copy of it lives in the project). Its objects go into
# the agent's base library, which carries the JSON library for every other library and plug-in; the unit
# tests that stand in doubles for the base library link the same objects directly.
#
#   cjson_headers  the include folder for <cjson/cJSON.h>
#   cjson_objs     cJSON.c, compiled to be exported from the library it is linked into, and its allocator
#                  (runtime/base/src/json_alloc.c), which gives every node room for its allocation context

set(NOX_DEPS_DIR ${CMAKE_BINARY_DIR}/_deps)
file(MAKE_DIRECTORY ${NOX_DEPS_DIR})

# Fetched once per build tree with `apt-get source` (needs a deb-src entry and dpkg-dev, which
# scripts/deps.sh provides).
function(nox_find_cjson_source out)
  file(GLOB dirs LIST_DIRECTORIES true ${NOX_DEPS_DIR}/cjson-*)
  list(FILTER dirs EXCLUDE REGEX "\\.(dsc|tar\\..*|gz|xz)$")
  set(found "")
  foreach(dir ${dirs})
    if(EXISTS ${dir}/cJSON.c AND EXISTS ${dir}/cJSON.h)
      set(found ${dir})
      break()
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

nox_find_cjson_source(NOX_CJSON_SRC)
if(NOT NOX_CJSON_SRC)
  message(STATUS "Fetching Debian's cJSON source package")
  execute_process(COMMAND apt-get source -qq cjson WORKING_DIRECTORY ${NOX_DEPS_DIR}
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  nox_find_cjson_source(NOX_CJSON_SRC)
  if(NOT NOX_CJSON_SRC)
    message(FATAL_ERROR "apt-get source cjson failed (${rc}): ${err}\nRun scripts/deps.sh first.")
  endif()
endif()
message(STATUS "cJSON source: ${NOX_CJSON_SRC}")

file(COPY ${NOX_CJSON_SRC}/cJSON.h DESTINATION ${NOX_DEPS_DIR}/include/cjson)
add_library(cjson_headers INTERFACE)
target_include_directories(cjson_headers INTERFACE ${NOX_DEPS_DIR}/include)

add_library(cjson_objs OBJECT ${NOX_CJSON_SRC}/cJSON.c ${PROJECT_SOURCE_DIR}/runtime/base/src/json_alloc.c)
# cJSON's own references to malloc (its default allocator and the test that lets it grow print buffers with
# realloc only while its allocator is the default one) name the node allocator instead. Setting it through
# cJSON_InitHooks would leave cJSON without realloc: every print buffer doubling would be a fresh block and
# a copy of all that was printed, and every printed text one more copy at its end.
set_source_files_properties(${NOX_CJSON_SRC}/cJSON.c PROPERTIES COMPILE_DEFINITIONS malloc=wyr_json_block_alloc)
target_include_directories(cjson_objs PUBLIC ${NOX_DEPS_DIR}/include)
# On ELF the sources mark their API with default visibility only when asked to; on Windows they export it
# by default.
target_compile_definitions(cjson_objs PRIVATE CJSON_API_VISIBILITY)
set_target_properties(cjson_objs PROPERTIES POSITION_INDEPENDENT_CODE ON)
if(NOX_SANITIZE STREQUAL "thread")
  # cJSON_Parse records where a parse failed in one unguarded static (global_error, read only by
  # cJSON_GetErrorPtr), so concurrent parses race on it by design of the library. Its code is left
  # uninstrumented, as the OS package's library is; our own code stays under ThreadSanitizer.
  target_compile_options(cjson_objs PRIVATE -fno-sanitize=thread)
endif()
