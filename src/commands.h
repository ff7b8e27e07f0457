// The command dispatcher of the command bridge: the 33 commands, their arguments and the
// form of their answers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "framework/app_handle.h"

namespace halvo::shell {

// Handles one call; false for an unknown command name.
bool dispatch_command(fw::AppHandle& app, const fw::CommandCall& call,
                      const fw::Responder& responder);

// The command names, in table order.
std::vector<std::string_view> command_names();

// The log line of `report_interface_mark`, which pages call to mark moments of their start
// (the interface reports its first paint): "[HalvoPhone] interface mark <name> (window
// <label>) after <ms> ms". Refuses names that are empty, long or not printable ASCII.
fw::Result<std::string> interface_mark_line(std::string_view name, std::string_view window_label,
                                            long long ms);
// Milliseconds since the process was started (exec), from the kernel's record; -1 if unknown.
long long ms_since_process_start();

}  // namespace halvo::shell
