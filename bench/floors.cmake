# The floors: the cheapest programs that do a benchmark's work on this machine, run by the
# benchmark in the same rounds as ours (bench/floors/).
add_executable(relay_floor ${CMAKE_CURRENT_LIST_DIR}/floors/relay_floor.cpp)
target_link_libraries(relay_floor PRIVATE OpenSSL::Crypto Threads::Threads)
halvo_warnings(relay_floor)
# The floor of extract_bench: libxml2's HTML parser alone.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FLOOR_LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
add_executable(html_floor ${CMAKE_CURRENT_LIST_DIR}/floors/html_floor.cpp)
target_link_libraries(html_floor PRIVATE PkgConfig::FLOOR_LIBXML2)
halvo_warnings(html_floor)
# The floor of interface_bench: a bare window with one web view.
if(TARGET halvo-phone)
  pkg_check_modules(FLOOR_WEBKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  add_executable(window_floor ${CMAKE_CURRENT_LIST_DIR}/floors/window_floor.cpp)
  target_link_libraries(window_floor PRIVATE PkgConfig::FLOOR_WEBKIT)
  halvo_warnings(window_floor)
endif()
# The floor of automation_bench: a minimal blocking DevTools client over the debugging pipe.
add_executable(cdp_floor ${CMAKE_CURRENT_LIST_DIR}/floors/cdp_floor.c)
halvo_warnings(cdp_floor)
# The floor of wake_bench: the wake-word recogniser layer alone.
if(TARGET vexo_wake_recognizer)
  add_executable(wake_floor ${CMAKE_CURRENT_LIST_DIR}/floors/wake_floor.cpp)
  target_link_libraries(wake_floor PRIVATE vexo_wake_recognizer)
  halvo_warnings(wake_floor)
endif()
# The floor of senses_bench's open ears: one blocking read per arrival into a segment buffer.
add_executable(mic_floor ${CMAKE_CURRENT_LIST_DIR}/floors/mic_floor.c)
halvo_warnings(mic_floor)
