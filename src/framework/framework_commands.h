// The framework's own commands ("plugin:<group>|<command>") that pages of the main window may
// call once the permission check let them through: events between windows, opening an address
// with the desktop's handler, the native open dialog, window moves, the application's identity,
// exit and restart.
#pragma once

#include <string_view>

#include "framework/bridge.h"

namespace halvo::fw {

class GtkApp;
class GtkAppWindow;

// Whether `address` may be opened with the desktop's handler: a mail, telephone or web address
// (`^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+`).
bool may_open_address(std::string_view address);

// Whether `name` is a usable event name: 1 to 128 of letters, digits and "-/:_".
bool is_event_name(std::string_view name);

// Runs a granted framework command; always answers `r`.
void run_framework_command(GtkApp& app, GtkAppWindow& window, const CommandCall& call,
                           const Responder& r);

}  // namespace halvo::fw
