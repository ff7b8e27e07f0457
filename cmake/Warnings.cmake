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

# The .cpp files of one library or test executable compiled as a few units. The headers they
# share (Boost.JSON, Asio's coroutine parts, gtest, ours) are then parsed once per batch instead
# of once per file, and the inline functions they use are compiled and instrumented once per
# batch; 1 compiles each file alone.
set(HALVO_BATCH 16 CACHE STRING "Source files of one target compiled together")

# A target's .cpp files as batches: generated files that include them by a path relative to
# the build folder, so that ccache shares the batches between checkouts and a failure still
# names the file's own name and line. The files of one target then share a unit: names in their
# anonymous namespaces (and static functions) must differ between the files of one target.
function(halvo_batches out name)
  set(files "")
  set(others "")
  foreach(src IN LISTS ARGN)
    get_filename_component(src "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(src MATCHES "\\.cpp$" AND HALVO_BATCH GREATER 1)
      list(APPEND files "${src}")
    else()
      list(APPEND others "${src}")
    endif()
  endforeach()
  # As few batches as the size allows, of even size (12 files in batches of 8: two of 6).
  list(LENGTH files n)
  set(batches "")
  if(n GREATER 0)
    math(EXPR count "(${n} + ${HALVO_BATCH} - 1) / ${HALVO_BATCH}")
    math(EXPR size "(${n} + ${count} - 1) / ${count}")
    set(content "")
    set(i 0)
    foreach(src IN LISTS files)
      file(RELATIVE_PATH rel "${CMAKE_CURRENT_BINARY_DIR}" "${src}")
      string(APPEND content "#include \"${rel}\"\n")
      math(EXPR i "${i} + 1")
      math(EXPR rest "${i} % ${size}")
      if(rest EQUAL 0 OR i EQUAL n)
        list(LENGTH batches index)
        set(batch "${CMAKE_CURRENT_BINARY_DIR}/${name}_batch${index}.cpp")
        file(CONFIGURE OUTPUT "${batch}" CONTENT "${content}" @ONLY)
        list(APPEND batches "${batch}")
        set(content "")
      endif()
    endforeach()
  endif()
  # A target that lost files (or HALVO_BATCH=1) leaves batches of an earlier configure behind:
  # they are no longer built, but scripts/check-batch-names would still read them.
  file(GLOB stale "${CMAKE_CURRENT_BINARY_DIR}/${name}_batch[0-9]*.cpp")
  if(batches)
    list(REMOVE_ITEM stale ${batches})
  endif()
  if(stale)
    file(REMOVE ${stale})
  endif()
  set(${out} ${batches} ${others} PARENT_SCOPE)
endfunction()

# g++ takes an included file for a header and warns on its types that hold types of its
# anonymous namespace (coroutine frames do); in a batch that is no fault.
function(halvo_batch_options target)
  halvo_warnings(${target})
  if(HALVO_BATCH GREATER 1)
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)
  endif()
endfunction()

# A static library of our own, its .cpp files compiled in batches.
function(halvo_library name)
  halvo_batches(sources ${name} ${ARGN})
  add_library(${name} STATIC ${sources})
  halvo_batch_options(${name})
endfunction()

# A unit-test executable registered with CTest. It links the test support of its side:
# HALVO_TEST_SUPPORT where a folder sets it (backend/: backend_testing), else common/testing.
function(halvo_test name)
  halvo_batches(sources ${name} ${ARGN})
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE GTest::gmock_main)
  if(HALVO_TEST_SUPPORT)
    target_link_libraries(${name} PRIVATE ${HALVO_TEST_SUPPORT})
  else()
    target_link_libraries(${name} PRIVATE halvo_testing)
  endif()
  halvo_batch_options(${name})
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
