# Meeting stream relay latency and CPU against the FastAPI reference (bench/reference/server.py)
# and the floor (bench/floors/relay_floor.cpp).
if(TARGET vexo_routers AND TARGET vexo_senses)
  add_executable(recap_bench ${CMAKE_CURRENT_SOURCE_DIR}/recap_bench.cpp)
  target_link_libraries(recap_bench PRIVATE vexo_routers vexo_senses halvo_net)
  target_compile_definitions(recap_bench PRIVATE HALVO_BENCH_REFERENCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/reference"
                             HALVO_BENCH_RELAY_FLOOR="$<TARGET_FILE:relay_floor>")
  add_dependencies(recap_bench relay_floor)
  halvo_warnings(recap_bench)
endif()
