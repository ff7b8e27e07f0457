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

# A unit-test executable registered with CTest. It links the test support of its side:
# HALVO_TEST_SUPPORT where a folder sets it (backend/: backend_testing), else common/testing.
function(halvo_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE GTest::gmock_main)
  if(HALVO_TEST_SUPPORT)
    target_link_libraries(${name} PRIVATE ${HALVO_TEST_SUPPORT})
  else()
    target_link_libraries(${name} PRIVATE halvo_testing)
  endif()
  halvo_warnings(${name})
  # One CTest test per test suite (cmake/GTestSuites.cmake, listed after each link): a process
  # start of a sanitizer build costs about a second, a fake cloud's start several.
  set(suites "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_COMMAND} "-DEXE=$<TARGET_FILE:${name}>" "-DOUT=${suites}" "-DPREFIX=${name}."
      -DTIMEOUT=600 "-DENVIRONMENT=HALVO_FAKE_CLOUD_DIR=${PROJECT_SOURCE_DIR}/tests/fakes/cloud"
      -P ${PROJECT_SOURCE_DIR}/cmake/GTestSuites.cmake
    BYPRODUCTS ${suites} VERBATIM)
  file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake"
    "if(EXISTS \"${suites}\")\n  include(\"${suites}\")\nelse()\n  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake")
endfunction()
