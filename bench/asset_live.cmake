# bench_asset_live: the live collectors' process and listening-port inventories of this machine, beside
# `ps -eo pid,ppid,user,comm,args` and `ss -tulpn` reading the same facts (Linux only).
# bench_asset_scale: the collectors on large laid-out hosts (accounts, nginx site files, processes,
# sockets), each beside the reading of the same files, with a goal per item.
if(NOT WIN32)
  add_executable(bench_asset_live asset_live_bench.cpp)
  target_link_libraries(bench_asset_live PRIVATE asset_collection wyrbase benchmark::benchmark Threads::Threads)
  set_target_properties(bench_asset_live PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  nox_target(bench_asset_live)

  add_executable(bench_asset_scale asset_scale_bench.cpp)
  target_link_libraries(bench_asset_scale PRIVATE asset_collection wyrbase benchmark::benchmark Threads::Threads)
  set_target_properties(bench_asset_scale PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  nox_target(bench_asset_scale)

  # bench_asset_watch: change-driven collection, from a change to its document in an outbox file; the idle
  # look at the watches of this machine; the listening sockets' fingerprint read two ways. Linked with the
  # library's own objects, to call the socket reader on its own.
  add_executable(bench_asset_watch asset_watch_bench.cpp)
  target_link_libraries(bench_asset_watch PRIVATE asset_collection_objects wyrbase benchmark::benchmark
    Threads::Threads)
  target_compile_definitions(bench_asset_watch PRIVATE
    NOX_HOSTFS_DIR="${PROJECT_SOURCE_DIR}/tests/runtime/asset_collection/hostfs")
  set_target_properties(bench_asset_watch PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  nox_target(bench_asset_watch)
endif()
