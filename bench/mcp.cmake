# The tool-call round trip through MCPManager::call_tool against the everything server of
# tests/mcp-servers, over stdio and streamable HTTP, against a minimal blocking client of a
# second copy of the same server (bench/mcp_bench.cpp).
if(TARGET vexo_mcp)
  add_executable(mcp_bench ${CMAKE_CURRENT_SOURCE_DIR}/mcp_bench.cpp)
  target_link_libraries(mcp_bench PRIVATE vexo_mcp halvo_process halvo_net spdlog::spdlog)
  target_compile_definitions(mcp_bench PRIVATE
    HALVO_MCP_EVERYTHING="${PROJECT_SOURCE_DIR}/tests/mcp-servers/node_modules/@modelcontextprotocol/server-everything/dist/index.js")
  halvo_warnings(mcp_bench)
endif()
