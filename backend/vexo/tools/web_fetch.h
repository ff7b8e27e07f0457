// web_fetch: one page through the address guard, reduced to its main text, kept 15 minutes.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "vexo/tools/tool_context.h"

namespace vexo::tools::web {

inline constexpr std::size_t kMaxPageBytes = 5u << 20;
inline constexpr int kMaxRedirects = 10;

// Arguments `url` and `format` ("markdown", "text" or "html").
boost::asio::awaitable<std::string> handle_web_fetch(ToolContext& ctx,
                                                     const boost::json::object& args);

// Decodes a body from the character set its Content-Type declares to UTF-8; without one, or
// with one this system does not know, the body is read as UTF-8. Invalid bytes become U+FFFD.
std::string decode_body(std::string_view body, std::string_view content_type);

// The time-out of one fetch, redirects included (20 s). Thread: the event loop's; tests
// shorten it.
std::chrono::milliseconds& fetch_timeout();

// Empties the answer cache. Thread: the event loop's.
void clear_fetch_cache();

}  // namespace vexo::tools::web
