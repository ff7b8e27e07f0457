// take_screenshot: the screen or one application's window through the macOS `screencapture`,
// shrunk to at most 1568 pixels on its longer side, into the caller's visual context (or the
// answer's image marker under the tool routes).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "vexo/tools/tool_context.h"

namespace vexo::tools::families {

inline constexpr int kScreenshotMaxSide = 1568;

boost::asio::awaitable<std::string> handle_take_screenshot(ToolContext& ctx, const boost::json::object& args);

// The PNG file at `path` made to fit kScreenshotMaxSide (Lanczos, optimised PNG) when larger;
// returns its bytes. Throws std::runtime_error on an image libvips cannot read.
std::string fit_screenshot(const std::string& path);

}  // namespace vexo::tools::families
