# grep on a 10,000-file tree (our walk and ripgrep, beside rg itself) and the tolerant edit of
# a 5,000-line file beside Python's difflib doing the same window scan
# (bench/reference/fuzzy_reference.py).
if(TARGET vexo_tools)
  add_executable(search_bench ${CMAKE_CURRENT_SOURCE_DIR}/search_bench.cpp)
  target_link_libraries(search_bench PRIVATE vexo_tools)
  target_compile_definitions(search_bench PRIVATE HALVO_BENCH_REFERENCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/reference")
  halvo_warnings(search_bench)
endif()
