# Workspace snapshots and their revert on a 10,000-file, 40 MB workspace, against plain git
# (bench/snapshots_bench.cpp).
if(TARGET vexo_snapshots)
  add_executable(snapshots_bench ${CMAKE_CURRENT_SOURCE_DIR}/snapshots_bench.cpp)
  target_link_libraries(snapshots_bench PRIVATE vexo_snapshots vexo_services halvo_net)
  halvo_warnings(snapshots_bench)
endif()
