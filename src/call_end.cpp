/*
 * Ends a running call at exit by sending the page an event and turning the default main context
 * until an answer or a timer comes in. The answer arrives through note_call_ended, which sets a
 * flag that the waiting loop reads. Apart from that, it measures the recordings left in a
 * directory for a list of meeting ids.
 */
#include "call_end.h"

#include <glib.h>

#include <atomic>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <cmath>
#include <cstdint>

#include "meeting_id.h"
#include "recap/wav.h"
#include "windows.h"

namespace halvo::shell {

namespace json = boost::json;

namespace {
std::atomic<bool> g_call_ended{false};
}  // namespace

void note_call_ended() { g_call_ended.store(true); }

bool end_running_call(fw::AppHandle& app, std::chrono::milliseconds bound) {
  // Cleared before the event goes out, so that a late answer to an earlier request does not count
  // and an early one to this request is not lost.
  g_call_ended.store(false);
  if (!app.emit_to(kMainWindow, kEndCallEvent, json::object{})) return false;
  bool expired = false;
  const guint timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(bound.count()),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  while (!g_call_ended.load() && !expired) g_main_context_iteration(nullptr, TRUE);
  // A timer that fired has removed itself; one still pending must go, as it points at a local
  // variable.
  if (!expired) g_source_remove(timer);
  return g_call_ended.load();
}

fw::Result<json::value> recorded_call_seconds(const json::value& ids,
                                              const std::filesystem::path& dir) {
  if (!ids.is_array()) return fw::make_error("meetingIds: expected an array of meeting ids");
  json::object out;
  for (const json::value& v : ids.get_array()) {
    // The id becomes part of a file name, so it is checked before the path is built.
    if (!v.is_string() || !valid_meeting_id(v.get_string())) {
      return fw::make_error("meetingIds: not a meeting id");
    }
    const std::string id(v.get_string());
    auto seconds = recap::recording_seconds(dir / (id + ".wav"));
    if (seconds) out[id] = static_cast<std::int64_t>(std::llround(seconds.value()));
  }
  return json::value(std::move(out));
}

}  // namespace halvo::shell
