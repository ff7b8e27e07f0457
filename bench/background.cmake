# The assistant's background work: spawns, the job scheduler, the cron iterator and custom tools
# (bench/background_bench.cpp).
if(TARGET vexo_agent_turn AND TARGET vexo_tools)
  add_executable(background_bench ${CMAKE_CURRENT_SOURCE_DIR}/background_bench.cpp)
  target_link_libraries(background_bench PRIVATE vexo_agent_turn vexo_tools vexo_hub halvo_process halvo_net)
  halvo_warnings(background_bench)
endif()
