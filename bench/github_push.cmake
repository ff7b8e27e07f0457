# github_push of a 5,000-file project to the hosting fake's git over HTTP against git run
# directly (bench/github_push_bench.cpp).
if(TARGET vexo_skills)
  add_executable(github_push_bench ${CMAKE_CURRENT_SOURCE_DIR}/github_push_bench.cpp)
  target_link_libraries(github_push_bench PRIVATE vexo_skills halvo_process halvo_net)
  target_compile_definitions(github_push_bench PRIVATE HALVO_FAKE_HOSTING_DIR="${PROJECT_SOURCE_DIR}/tests/fakes/hosting")
  target_include_directories(github_push_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  halvo_warnings(github_push_bench)
endif()
