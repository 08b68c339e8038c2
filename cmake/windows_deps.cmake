# Windows cross build: GoogleTest from the sources that libgtest-dev ships, built here with the cross
# compiler (cJSON comes from cmake/cjson.cmake on every OS). No copy of it lives in the project.

# GoogleTest from /usr/src/googletest.
if(NOX_BUILD_TESTS)
  set(BUILD_SHARED_LIBS OFF)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${NOX_DEPS_DIR}/googletest-build EXCLUDE_FROM_ALL)
  set(GTest_FOUND TRUE)
endif()

# The GCC runtime (libgcc, libstdc++, winpthread) is linked statically into every program and DLL, so
# that bin/ holds nothing but our own files.
add_link_options(-static)
