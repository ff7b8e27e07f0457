// Scripts for the macOS script runner `osascript`: escaping text for AppleScript string
// literals, recognising a refusal of the system's automation privacy control, and the runner
// interface every macOS automation goes through. `execute` is the one primitive (one
// `osascript` process); a run, a focus-keeping run, the window-number lookups and the
// permission probes are built on it, so a test double answers all of them from one table.
// Thread: the loop thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace vexo::automation {

// `text` safe inside an AppleScript double-quoted literal: backslashes doubled, double quotes
// escaped, line feeds and carriage returns as blanks.
std::string escape_applescript(std::string_view text);
// True when the lower-cased text holds one of the refusal patterns of the privacy control.
bool is_permission_error(std::string_view error_text);
std::string permission_error_message(std::string_view app_name);
// A whole number written as digits (blanks around and a leading "+" allowed), or nothing.
std::optional<long long> parse_whole_number(std::string_view text);

struct OsaCall {
  std::string language = "AppleScript";  // or "JavaScript" (-l JavaScript)
  std::string script;
  int timeout_s = 30;
  std::string track_as;  // the tracked-process label
  std::string sequence_id;
};

struct OsaOutcome {
  enum class Kind { Exited, TimedOut, StartFailed };
  Kind kind = Kind::Exited;
  int status = 0;    // exit status when Exited
  std::string out;   // standard output, as received
  std::string err;   // standard error, or the start failure's text
};

// A success flag and a text: the trimmed output, or the error text.
struct ScriptResult {
  bool ok = false;
  std::string text;
};

class OsaRunner {
 public:
  virtual ~OsaRunner() = default;
  // Runs one script to its end or its time-out.
  virtual boost::asio::awaitable<OsaOutcome> execute(OsaCall call) = 0;

  // The plain run, tracked as "applescript".
  boost::asio::awaitable<ScriptResult> run(std::string script, int timeout_s = 30,
                                           std::string sequence_id = {});
  // The same between reading the frontmost application and giving it the focus back.
  boost::asio::awaitable<ScriptResult> run_keeping_focus(std::string script, int timeout_s = 30,
                                                         std::string sequence_id = {});
  // The on-screen window number of the application's first visible normal window.
  boost::asio::awaitable<ScriptResult> cg_window_id(std::string app, int timeout_s = 5,
                                                    std::string sequence_id = {});
  // The on-screen window number of the application's window of AppleScript id `as_id`.
  boost::asio::awaitable<ScriptResult> cg_window_id_for_as_id(std::string app, std::string as_id,
                                                              int timeout_s = 5,
                                                              std::string sequence_id = {});
  // A probe of the permission routes, tracked as "permissions.osascript": the trimmed output,
  // the trimmed standard error, "timeout", or the start failure.
  boost::asio::awaitable<ScriptResult> probe(std::string script, int timeout_s = 5);
};

}  // namespace vexo::automation
