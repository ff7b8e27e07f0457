# The browser tools' DevTools cost (bench/automation_bench.sh): our connection's side, beside
# the floor cdp_floor (floors/cdp_floor.c), a minimal blocking client of the same browser.
if(TARGET vexo_automation)
  add_executable(cdp_probe ${CMAKE_CURRENT_SOURCE_DIR}/cdp_probe.cpp)
  target_link_libraries(cdp_probe PRIVATE vexo_automation halvo_net halvo_process)
  add_dependencies(cdp_probe cdp_floor)
  halvo_warnings(cdp_probe)
endif()
