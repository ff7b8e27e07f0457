# Event-hub fan-out against the FastAPI reference (bench/reference/hub_server.py).
if(TARGET vexo_hub)
  add_executable(hub_bench ${CMAKE_CURRENT_SOURCE_DIR}/hub_bench.cpp)
  target_link_libraries(hub_bench PRIVATE vexo_hub halvo_net)
  target_compile_definitions(hub_bench PRIVATE HALVO_BENCH_REFERENCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/reference")
  halvo_warnings(hub_bench)
endif()
