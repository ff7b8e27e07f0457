# Our own code builds with -Wall -Wextra -Werror; call halvo_warnings(target).
function(halvo_warnings target)
  # g++ 12 reports a false mismatched-new-delete on coroutine frames (Asio awaitables); the
  # option exists for C++ only, and C files with it fail under -Werror.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers
    $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-mismatched-new-delete>
    # It also reports false maybe-uninitialized reads inside std::regex and std::function once
    # the sanitizers are on, and a false restrict overlap in std::string code at -O3.
    $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized -Wno-restrict>)
endfunction()

# A unit-test executable registered with CTest.
function(halvo_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE GTest::gmock_main)
  halvo_warnings(${name})
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300
    ENVIRONMENT "HALVO_FAKE_CLOUD_DIR=${PROJECT_SOURCE_DIR}/tests/fakes/cloud")
endfunction()
