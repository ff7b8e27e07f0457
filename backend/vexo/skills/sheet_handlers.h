// The spreadsheet tools: workbooks written, edited in place, analysed and converted between CSV
// and XLSX.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "vexo/tools/registry.h"

namespace vexo::skills {

boost::asio::awaitable<std::string> handle_create_spreadsheet(tools::ToolContext& ctx, const boost::json::object& args);
boost::asio::awaitable<std::string> handle_spreadsheet_operations(tools::ToolContext& ctx,
                                                                  const boost::json::object& args);

boost::asio::awaitable<std::string> handle_edit_spreadsheet(tools::ToolContext& ctx, const boost::json::object& args);

tools::HandlerMap sheet_handlers();

}  // namespace vexo::skills
