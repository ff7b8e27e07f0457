# resolve_project_name over a folder of 1,000 projects against Python's difflib reference
# (bench/reference/project_names_reference.py).
if(TARGET vexo_tools)
  add_executable(project_names_bench ${CMAKE_CURRENT_SOURCE_DIR}/project_names_bench.cpp)
  target_link_libraries(project_names_bench PRIVATE vexo_tools)
  target_compile_definitions(project_names_bench PRIVATE HALVO_BENCH_REFERENCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/reference")
  halvo_warnings(project_names_bench)
endif()
