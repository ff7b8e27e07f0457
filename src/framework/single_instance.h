// One running instance per user, over the session bus: a later launch hands its arguments to
// the running instance and ends. Also the program's own URL scheme: the addresses a first launch
// was given are handed to a listener once the main window's page has loaded.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "framework/app.h"

namespace halvo::fw {

// Called in the running instance with a later launch's arguments (program path first) and its
// working directory, on the event-loop thread.
using SecondLaunchHandler =
    std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

// Registers the application id on the session bus. In a later launch the arguments go to the
// running instance and the process ends here with its answer. Without a session bus the
// program runs on alone, after a line on standard error.
void claim_single_instance(GtkApp& app, SecondLaunchHandler handler);

// Hands `listener` the JSON list (as text) of the launch arguments that are addresses of
// `scheme`, once the window `label`'s page has subscribed to `event` (so that what the listener
// sends reaches it); nothing when there are none.
void listen_for_launch_urls(GtkApp& app, std::string scheme, std::string label, std::string event,
                            std::function<void(const std::string& payload)> listener);

}  // namespace halvo::fw
