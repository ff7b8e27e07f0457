// The command dispatcher of the command bridge: the 35 commands, their arguments and the
// form of their answers.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "framework/app_handle.h"
#include "framework/start_log.h"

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
using fw::ms_since_process_start;
// Called on the event-loop thread with each interface mark a page reports, and its window.
void set_interface_mark_listener(
    std::function<void(std::string_view name, std::string_view window_label)> listener);

}  // namespace halvo::shell
