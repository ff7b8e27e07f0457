# ccache, a fast linker, light debug info and the sanitizers.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

find_program(MOLD_PROGRAM mold)
if(MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
else()
  find_program(LLD_PROGRAM ld.lld)
  if(LLD_PROGRAM)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Debug)
endif()
set(CMAKE_CXX_FLAGS_DEBUG "-Og -g1")
set(CMAKE_C_FLAGS_DEBUG "-Og -g1")

if(HALVO_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # A position-dependent executable needs no start-up relocations: a sanitizer build
  # carries millions of them, and applying them took seconds per process start on a busy
  # machine (every test binary and every backend start of the integration tests).
  string(APPEND CMAKE_EXE_LINKER_FLAGS " -no-pie")
endif()
# ThreadSanitizer (`make tsan`): its own build folder, never mixed with the ones above.
if(HALVO_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Beast/Asio instantiations are heavy: a job pool keeps their compiles few at once.
cmake_host_system_information(RESULT HALVO_MEM_MB QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR HALVO_HEAVY_JOBS "${HALVO_MEM_MB} / 4096")
if(HALVO_HEAVY_JOBS LESS 1)
  set(HALVO_HEAVY_JOBS 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS heavy=${HALVO_HEAVY_JOBS})
