# Capture engine: CPU per minute of audio, whole pipeline against the echo canceller alone.
if(TARGET recap)
  add_executable(capture_bench ${CMAKE_CURRENT_LIST_DIR}/capture_bench.cpp)
  target_link_libraries(capture_bench PRIVATE recap OpenSSL::Crypto Threads::Threads)
  halvo_warnings(capture_bench)
endif()
