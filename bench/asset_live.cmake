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
endif()
