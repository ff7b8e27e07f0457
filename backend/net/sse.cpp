/*
 * Turns an event stream that arrives in arbitrary pieces into complete events. feed() cuts the
 * bytes into lines and passes each finished one to line(), which gathers fields in current_ until
 * a blank line ends the event. Half a line, part of a byte-order mark and a pending CR are kept
 * between calls, so a parser serves one stream, fed in order.
 */
#include "net/client.h"

namespace net {

std::vector<SseEvent> SseParser::feed(std::string_view chunk) {
  std::vector<SseEvent> out;
  std::string start;
  if (!started_) {
    // Hold the first bytes back until it is clear whether they are a byte-order mark.
    constexpr std::string_view bom = "\xEF\xBB\xBF";
    start = std::move(buffer_);
    start.append(chunk);
    buffer_.clear();
    if (start.size() < bom.size() && bom.starts_with(start)) {
      buffer_ = std::move(start);
      return out;
    }
    started_ = true;
    if (start.starts_with(bom)) start.erase(0, bom.size());
    // The loop below reads chunk through this view, which is why `start` is declared outside the
    // block.
    chunk = start;
  }
  std::size_t i = 0;
  if (skip_lf_ && !chunk.empty()) {
    skip_lf_ = false;
    if (chunk.front() == '\n') i = 1;
  }
  while (i < chunk.size()) {
    std::size_t end = chunk.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      buffer_.append(chunk.substr(i));
      break;
    }
    buffer_.append(chunk.substr(i, end - i));
    line(buffer_, out);
    buffer_.clear();
    if (chunk[end] == '\r') {
      if (end + 1 == chunk.size()) {
        // The LF of a CRLF may open the next chunk; read as a blank line, it would end the event
        // early.
        skip_lf_ = true;
      } else if (chunk[end + 1] == '\n') {
        ++end;
      }
    }
    i = end + 1;
  }
  return out;
}

void SseParser::line(std::string_view line, std::vector<SseEvent>& out) {
  if (line.empty()) {
    // The id stays in current_, so later events repeat it until another id line.
    if (has_data_) out.push_back(current_);
    current_.event.clear();
    current_.data.clear();
    has_data_ = false;
    return;
  }
  if (line.front() == ':') return;
  std::string_view field = line;
  std::string_view value;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "data") {
    if (has_data_) current_.data += '\n';
    current_.data.append(value);
    has_data_ = true;
  } else if (field == "event") {
    current_.event.assign(value);
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) current_.id.assign(value);
  }
}

}  // namespace net
