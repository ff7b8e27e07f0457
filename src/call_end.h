// The running call when the program exits: the main window's page is asked to end it as its
// Stop does (the row completed with its length and transcript, the analysis asked for), and the
// exit waits for the page's answer within a bound. And the recordings of calls that a run ended
// without that (a crash, a kill): their lengths, for the page to complete their rows.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <filesystem>
#include <string_view>

#include "framework/app_handle.h"
#include "framework/result.h"

namespace halvo::shell {

inline constexpr std::string_view kEndCallEvent = "end-call-request";
inline constexpr std::chrono::milliseconds kEndCallBound{3000};

// The page's answer: its call is ended, or it had none (the `call_ended` command).
void note_call_ended();

// Asks the main window's page to end its call, then runs the event loop's sources until the
// page answers or `bound` has passed. True when the page answered. Event-loop thread only.
bool end_running_call(fw::AppHandle& app, std::chrono::milliseconds bound = kEndCallBound);

// {"<meeting id>": seconds} for each of `ids` (a JSON array of meeting ids) whose recording is in
// `dir`; ids without one are left out. An id that is not a meeting id fails the whole call.
fw::Result<boost::json::value> recorded_call_seconds(const boost::json::value& ids,
                                                     const std::filesystem::path& dir);

}  // namespace halvo::shell
