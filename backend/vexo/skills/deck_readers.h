// The read-only presentation tools: slide texts and notes, deck facts, and the explicit style
// of each slide with a style object that create_presentation takes as it is.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "vexo/tools/registry.h"

namespace vexo::skills {

boost::asio::awaitable<std::string> handle_read_presentation(tools::ToolContext& ctx, const boost::json::object& args);
boost::asio::awaitable<std::string> handle_presentation_info(tools::ToolContext& ctx, const boost::json::object& args);
boost::asio::awaitable<std::string> handle_read_presentation_style(tools::ToolContext& ctx,
                                                                   const boost::json::object& args);

tools::HandlerMap deck_reader_handlers();

}  // namespace vexo::skills
