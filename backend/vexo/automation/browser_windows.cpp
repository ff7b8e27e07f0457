/*
 * Keeps one window per browser and hands out an AppleScript reference to it. Both getters go
 * through dedicated_window, which asks the browser whether the recorded id still exists and
 * otherwise runs a script that makes a window and returns its id. The ids live in function-local
 * statics reached by reference, so a value set through an accessor affects the next getter call.
 */
#include "vexo/automation/browser_windows.h"

#include <stdexcept>


namespace vexo::automation {

namespace asio = boost::asio;

namespace {

asio::awaitable<std::string> dedicated_window(OsaRunner& osa, std::optional<long long>& recorded,
                                              std::string app, std::string make_script,
                                              std::string browser, std::string seq) {
  if (recorded) {
    const bool there = co_await window_exists(osa, app, *recorded, seq);
    if (there) co_return window_reference(*recorded);
  }
  const ScriptResult made = co_await osa.run_keeping_focus(std::move(make_script), 10, seq);
  if (!made.ok) {
    // Forgets the old id, so the next call goes straight to making a window instead of checking a
    // dead one.
    recorded.reset();
    throw std::runtime_error("Failed to create Vexo " + browser + " window: " + made.text);
  }
  // A run can succeed and still return something other than a number; that text then goes into the
  // error and no id is kept.
  const auto id = parse_whole_number(made.text);
  if (!id) {
    recorded.reset();
    throw std::runtime_error("Failed to create Vexo " + browser + " window: not a window id: " + made.text);
  }
  recorded = *id;
  co_return window_reference(*id);
}

}  // namespace

std::string window_reference(long long id) {
  return "(first window whose id is " + std::to_string(id) + ")";
}

std::optional<long long>& chrome_window_id() {
  static std::optional<long long> id;
  return id;
}

std::optional<long long>& safari_window_id() {
  static std::optional<long long> id;
  return id;
}

asio::awaitable<bool> window_exists(OsaRunner& osa, std::string app, long long id,
                                    std::string sequence_id) {
  // A missing window raises an error inside the script, which the try block turns into the text
  // GONE, so the run itself can still succeed.
  std::string script = "tell application \"" + escape_applescript(app) +
                       "\"\n  try\n    set w to " + window_reference(id) +
                       "\n    return \"EXISTS\"\n  on error\n    return \"GONE\"\n  end try\nend tell";
  const ScriptResult r = co_await osa.run_keeping_focus(std::move(script), 5, std::move(sequence_id));
  // A failed run counts as no window too, and dedicated_window then makes a new one.
  co_return r.ok && r.text == "EXISTS";
}

asio::awaitable<std::string> get_chrome_window(OsaRunner& osa, std::string sequence_id) {
  co_return co_await dedicated_window(
      osa, chrome_window_id(), "Google Chrome",
      "tell application \"Google Chrome\"\n  set w to make new window\n  return id of w\nend tell",
      "Chrome", std::move(sequence_id));
}

asio::awaitable<std::string> get_safari_window(OsaRunner& osa, std::string sequence_id) {
  co_return co_await dedicated_window(
      osa, safari_window_id(), "Safari",
      "tell application \"Safari\"\n  make new document\n  return id of window 1\nend tell",
      "Safari", std::move(sequence_id));
}

}  // namespace vexo::automation
