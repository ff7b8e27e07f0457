# The document index over a made-up home of 100,000 text files: the first scan beside Python's
# sqlite3 loading the same texts (bench/reference/fts_reference.py), a rescan beside find, the
# full-text route beside rg, the file-search route beside plocate, and the watcher's latency.
if(TARGET vexo_routers)
  add_executable(index_bench ${CMAKE_CURRENT_SOURCE_DIR}/index_bench.cpp)
  target_link_libraries(index_bench PRIVATE vexo_routers vexo_search)
  target_compile_definitions(index_bench PRIVATE HALVO_BENCH_REFERENCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/reference")
  halvo_warnings(index_bench)
endif()
