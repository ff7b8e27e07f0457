# The model client's streaming path against a loopback gateway (bench/llm_stream_bench.cpp).
if(TARGET vexo_llm)
  add_executable(llm_stream_bench ${CMAKE_CURRENT_SOURCE_DIR}/llm_stream_bench.cpp)
  target_link_libraries(llm_stream_bench PRIVATE vexo_llm halvo_net)
  halvo_warnings(llm_stream_bench)
endif()
