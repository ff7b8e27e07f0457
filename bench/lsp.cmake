# The language servers' start to first diagnostics, through the manager and directly
# (bench/lsp_bench.cpp), with the servers of tests/lsp-servers.
if(TARGET vexo_lsp)
  add_executable(lsp_bench ${CMAKE_CURRENT_SOURCE_DIR}/lsp_bench.cpp)
  target_link_libraries(lsp_bench PRIVATE vexo_lsp halvo_process halvo_net)
  target_compile_definitions(lsp_bench PRIVATE
    HALVO_LSP_SERVERS_DIR="${PROJECT_SOURCE_DIR}/tests/lsp-servers/node_modules/.bin")
  halvo_warnings(lsp_bench)
endif()
