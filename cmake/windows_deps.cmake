# Windows cross build: cJSON from Debian's cJSON source package and GoogleTest from the sources that
# libgtest-dev ships, both built here with the cross compiler. No copy of either lives in the project.

set(NOX_DEPS_DIR ${CMAKE_BINARY_DIR}/_deps)
file(MAKE_DIRECTORY ${NOX_DEPS_DIR})

# cJSON: fetched once per build tree with `apt-get source` (needs a deb-src entry, which
# scripts/deps-windows.sh adds).
file(GLOB NOX_CJSON_SRC LIST_DIRECTORIES true ${NOX_DEPS_DIR}/cjson-*)
list(FILTER NOX_CJSON_SRC EXCLUDE REGEX "\\.(dsc|tar\\..*|gz|xz)$")
if(NOT NOX_CJSON_SRC)
  message(STATUS "Fetching Debian's cJSON source package")
  execute_process(COMMAND apt-get source -qq cjson WORKING_DIRECTORY ${NOX_DEPS_DIR}
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  file(GLOB NOX_CJSON_SRC LIST_DIRECTORIES true ${NOX_DEPS_DIR}/cjson-*)
  list(FILTER NOX_CJSON_SRC EXCLUDE REGEX "\\.(dsc|tar\\..*|gz|xz)$")
  if(NOT NOX_CJSON_SRC)
    message(FATAL_ERROR "apt-get source cjson failed (${rc}): ${err}\nRun scripts/deps-windows.sh first.")
  endif()
endif()
list(GET NOX_CJSON_SRC 0 NOX_CJSON_SRC)
message(STATUS "cJSON source: ${NOX_CJSON_SRC}")

# One shared cJSON DLL for the whole agent, so that every library allocates and frees trees alike. The
# package's own compiler flags are off: they pull in the stack protector, which does not cross-link.
set(ENABLE_CUSTOM_COMPILER_FLAGS OFF CACHE BOOL "" FORCE)
set(ENABLE_CJSON_TEST OFF CACHE BOOL "" FORCE)
set(ENABLE_CJSON_UTILS OFF CACHE BOOL "" FORCE)
set(ENABLE_TARGET_EXPORT OFF CACHE BOOL "" FORCE)
set(ENABLE_LOCALES OFF CACHE BOOL "" FORCE)
set(CJSON_OVERRIDE_BUILD_SHARED_LIBS ON CACHE BOOL "" FORCE)
set(CJSON_BUILD_SHARED_LIBS ON CACHE BOOL "" FORCE)
add_subdirectory(${NOX_CJSON_SRC} ${NOX_DEPS_DIR}/cjson-build EXCLUDE_FROM_ALL)
file(COPY ${NOX_CJSON_SRC}/cJSON.h DESTINATION ${NOX_DEPS_DIR}/include/cjson)
target_include_directories(cjson INTERFACE ${NOX_DEPS_DIR}/include)
set_target_properties(cjson PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
install(TARGETS cjson RUNTIME DESTINATION bin LIBRARY DESTINATION bin ARCHIVE EXCLUDE_FROM_ALL)

# GoogleTest from /usr/src/googletest.
if(NOX_BUILD_TESTS)
  set(BUILD_SHARED_LIBS OFF)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${NOX_DEPS_DIR}/googletest-build EXCLUDE_FROM_ALL)
  set(GTest_FOUND TRUE)
endif()

# The GCC runtime (libgcc, libstdc++, winpthread) is linked statically into every program and DLL, so
# that bin/ holds nothing but our own files and cJSON.
add_link_options(-static)
