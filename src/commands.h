// The command dispatcher of the command bridge: the 33 commands, their arguments and the
// form of their answers.
#pragma once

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

}  // namespace halvo::shell
