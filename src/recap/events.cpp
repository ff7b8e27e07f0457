#include "events.h"

#include <cstdio>

namespace halvo::recap {

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {
std::string opt_string(const std::optional<std::string>& s) { return s ? json_string(*s) : "null"; }
const char* boolean(bool b) { return b ? "true" : "false"; }
}  // namespace

std::string to_json(const CaptureState& s) {
  return std::string("{\"recording\":") + boolean(s.recording) +
         ",\"paused\":" + boolean(s.paused) + ",\"meeting_id\":" + opt_string(s.meeting_id) +
         ",\"duration_ms\":" + std::to_string(s.duration_ms) +
         ",\"file_path\":" + opt_string(s.file_path) + "}";
}

std::string to_json(const CaptureHealth& h) {
  return "{\"channel\":" + json_string(h.channel) + ",\"state\":" + json_string(h.state) +
         ",\"detail\":" + opt_string(h.detail) + ",\"recoverable\":" + boolean(h.recoverable) + "}";
}

std::string to_json(const StreamHealth& h) {
  return "{\"channel\":" + json_string(h.channel) + ",\"state\":" + json_string(h.state) +
         ",\"attempt\":" + std::to_string(h.attempt) + ",\"detail\":" + opt_string(h.detail) + "}";
}

void emit(EventSink* sink, const CaptureHealth& h) {
  if (!sink) return;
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
  emit(sink, CaptureHealth{std::string(channel), std::string(state), std::move(detail),
                           state == "stalled" || state == "failed"});
}

}  // namespace halvo::recap
