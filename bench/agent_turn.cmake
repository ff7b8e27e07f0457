# The agent's own cost of one chat turn (bench/agent_turn_bench.cpp).
if(TARGET vexo_agent_turn)
  add_executable(agent_turn_bench ${CMAKE_CURRENT_SOURCE_DIR}/agent_turn_bench.cpp)
  target_link_libraries(agent_turn_bench PRIVATE vexo_agent_turn halvo_net)
  halvo_warnings(agent_turn_bench)
endif()
