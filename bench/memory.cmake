# The memory index's store query over 10,000 chunks of 3,072 dimensions beside one streaming
# read of the same matrix, and retrieval over 2,000 context chunks (bench/memory_bench.cpp).
if(TARGET vexo_memory)
  find_package(Eigen3 3.4 REQUIRED NO_MODULE)
  add_executable(memory_bench ${CMAKE_CURRENT_SOURCE_DIR}/memory_bench.cpp)
  target_link_libraries(memory_bench PRIVATE vexo_memory Eigen3::Eigen)
  halvo_warnings(memory_bench)
endif()
