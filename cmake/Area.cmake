# One area of the backend (backend/vexo/<area>): its static library and, in test builds, its
# test executable, declared the same way everywhere.
#
#   halvo_area(vexo_config
#     SOURCES a.cpp b.cpp        # the library's files; or GLOB: every .cpp of the folder (and of
#     GLOB  SUBDIRS families     # the SUBDIRS below it) that is not a *_test.cpp
#     LINK <libraries>           # what its headers need (PUBLIC)
#     PRIVATE_LINK <libraries>   # what only its .cpp files need
#     TEST config_test           # its test executable (linking the library),
#     TEST_SOURCES a_test.cpp    # of these files; with GLOB every *_test.cpp found
#     TEST_LINK <libraries>)     # further libraries of the test only
function(halvo_area lib)
  cmake_parse_arguments(A "GLOB" "TEST"
    "SOURCES;SUBDIRS;LINK;PRIVATE_LINK;TEST_SOURCES;TEST_LINK" ${ARGN})
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "halvo_area(${lib}): unknown arguments ${A_UNPARSED_ARGUMENTS}")
  endif()
  if(A_GLOB)
    set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
    foreach(sub IN LISTS A_SUBDIRS)
      list(APPEND dirs ${CMAKE_CURRENT_SOURCE_DIR}/${sub})
    endforeach()
    foreach(dir IN LISTS dirs)
      file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
      set(tests ${found})
      list(FILTER tests INCLUDE REGEX "_test\\.cpp$")
      list(FILTER found EXCLUDE REGEX "_test\\.cpp$")
      list(APPEND A_SOURCES ${found})
      list(APPEND A_TEST_SOURCES ${tests})
    endforeach()
  endif()
  halvo_library(${lib} ${A_SOURCES})
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/backend)
  if(A_LINK)
    target_link_libraries(${lib} PUBLIC ${A_LINK})
  endif()
  if(A_PRIVATE_LINK)
    target_link_libraries(${lib} PRIVATE ${A_PRIVATE_LINK})
  endif()
  if(HALVO_BUILD_TESTS AND A_TEST AND A_TEST_SOURCES)
    halvo_test(${A_TEST} ${A_TEST_SOURCES})
    target_link_libraries(${A_TEST} PRIVATE ${lib} ${A_TEST_LINK})
  endif()
endfunction()

# The shared name (soname, "libfoo.so.5") of the library `name` that find_library finds, for a
# library opened on first use (dlopen) by the same major version as the headers compiled against.
function(halvo_shared_name out name)
  find_library(halvo_lib_${name} ${name} REQUIRED)
  file(REAL_PATH ${halvo_lib_${name}} file)
  get_filename_component(file ${file} NAME)
  string(REGEX MATCH "^lib${name}\\.so\\.[0-9]+" soname ${file})
  if(NOT soname)
    message(FATAL_ERROR "cannot tell the shared name of ${halvo_lib_${name}}")
  endif()
  set(${out} ${soname} PARENT_SCOPE)
endfunction()

# Names the shared libraries `sonames` ("libfoo.so.5") first among `target`'s, each only where
# the linker's directories have that file. The loader looks each symbol up in the libraries in
# the order the program names them, then in those they bring, breadth first: the libraries most
# looked up at start (their own calls into themselves included) are then found without walking
# the hundred others, which is most of a start's time in the loader. They are named by their
# files: `-lc` and `-lm` read linker scripts, which the linker places last.
function(halvo_lookup_first target)
  set(options "LINKER:--push-state,--no-as-needed")
  foreach(soname ${ARGN})
    string(MAKE_C_IDENTIFIER "halvo_first_${soname}" var)
    find_file(${var} ${soname} PATHS ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES} NO_DEFAULT_PATH)
    if(${var})
      list(APPEND options "-l:${soname}")
    endif()
  endforeach()
  list(APPEND options "LINKER:--pop-state")
  target_link_options(${target} PRIVATE ${options})
endfunction()
