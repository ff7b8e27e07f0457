# The senses in the prompt and one vital-signs sample against Python's psutil
# (bench/reference/vitals_reference.py).
if(TARGET vexo_agent AND TARGET vexo_vitals)
  add_executable(senses_prompt_bench ${CMAKE_CURRENT_SOURCE_DIR}/senses_prompt_bench.cpp)
  target_link_libraries(senses_prompt_bench PRIVATE vexo_agent vexo_senses vexo_vitals halvo_net)
  target_compile_definitions(senses_prompt_bench PRIVATE HALVO_BENCH_REFERENCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/reference")
  halvo_warnings(senses_prompt_bench)
endif()
