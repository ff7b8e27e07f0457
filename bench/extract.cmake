# Main-text extraction of web pages against Python's html.parser reference
# (bench/reference/extract_reference.py) and libxml2's parser alone (bench/floors/html_floor.cpp).
if(TARGET vexo_tools)
  add_executable(extract_bench ${CMAKE_CURRENT_SOURCE_DIR}/extract_bench.cpp)
  target_link_libraries(extract_bench PRIVATE vexo_tools)
  target_compile_definitions(extract_bench PRIVATE HALVO_BENCH_REFERENCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/reference"
                             HALVO_BENCH_HTML_FLOOR="$<TARGET_FILE:html_floor>")
  add_dependencies(extract_bench html_floor)
  halvo_warnings(extract_bench)
endif()
