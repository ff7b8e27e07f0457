/*
 * Builds JSON text for the event records and passes the records to a sink. Each to_json overload
 * joins its keys by hand in a set order and leaves the quoting of strings to json_quote.
 * emit_capture_health fills in a record and sends it through emit, so both routes get the same
 * guard against a null or throwing sink.
 */
#include "events.h"

#include <cstdio>
#include "text/text.h"

namespace halvo::recap {

namespace {
// Only an absent value becomes null; a present but empty string still goes through json_quote.
std::string opt_string(const std::optional<std::string>& s) {
  return s ? halvo::text::json_quote(*s) : "null";
}
const char* boolean(bool b) { return b ? "true" : "false"; }
}  // namespace

std::string to_json(const CaptureState& s) {
  return std::string("{\"recording\":") + boolean(s.recording) +
         ",\"paused\":" + boolean(s.paused) + ",\"meeting_id\":" + opt_string(s.meeting_id) +
         ",\"duration_ms\":" + std::to_string(s.duration_ms) +
         ",\"file_path\":" + opt_string(s.file_path) + "}";
}

std::string to_json(const CaptureHealth& h) {
  return "{\"channel\":" + halvo::text::json_quote(h.channel) +
         ",\"state\":" + halvo::text::json_quote(h.state) + ",\"detail\":" + opt_string(h.detail) +
         ",\"recoverable\":" + boolean(h.recoverable) + "}";
}

std::string to_json(const StreamHealth& h) {
  return "{\"channel\":" + halvo::text::json_quote(h.channel) +
         ",\"state\":" + halvo::text::json_quote(h.state) +
         ",\"attempt\":" + std::to_string(h.attempt) + ",\"detail\":" + opt_string(h.detail) + "}";
}

void emit(EventSink* sink, const CaptureHealth& h) {
  if (!sink) return;
  // An exception let out here would unwind the calling capture thread's work, so the event is
  // dropped instead.
  try {
    sink->capture_health(h);
  } catch (...) {
  }
}

void emit(EventSink* sink, const StreamHealth& h) {
  if (!sink) return;
  try {
    sink->stream_health(h);
  } catch (...) {
  }
}

void emit_capture_health(EventSink* sink, std::string_view channel, std::string_view state,
                         std::optional<std::string> detail) {
  // The record holds its own copies, so the two views need to last only for this call.
  emit(sink, CaptureHealth{std::string(channel), std::string(state), std::move(detail),
                           state == "stalled" || state == "failed"});
}

}  // namespace halvo::recap
