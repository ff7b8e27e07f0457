# take_screenshot with the fake screencapture against Pillow (bench/reference/
# screenshot_reference.py), and one focus-keeping script run against three bare starts of the
# same fake osascript.
if(TARGET vexo_tools)
  pkg_check_modules(BENCH_VIPS REQUIRED IMPORTED_TARGET vips)
  add_executable(screenshot_bench ${CMAKE_CURRENT_SOURCE_DIR}/screenshot_bench.cpp)
  target_link_libraries(screenshot_bench PRIVATE vexo_tools PkgConfig::BENCH_VIPS)
  target_compile_definitions(screenshot_bench PRIVATE
    HALVO_BENCH_REFERENCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/reference"
    HALVO_BENCH_FAKES_DIR="${PROJECT_SOURCE_DIR}/tests/fakes")
  halvo_warnings(screenshot_bench)
endif()
