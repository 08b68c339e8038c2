# bench_md5: the process MD5 enrichment through the real bridge and process capture plug-in, beside md5sum.
add_executable(bench_md5 md5_bench.cpp)
target_link_libraries(bench_md5 PRIVATE host_state_md5 host_state_bridges nox_os wyrbase
  benchmark::benchmark Threads::Threads)
add_dependencies(bench_md5 nox_cap_process)
set_target_properties(bench_md5 PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
nox_target(bench_md5)
