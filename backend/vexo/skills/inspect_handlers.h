// The read-only document tools: file and content facts, a Word document's structure, and the
// documents folder's list. They write nothing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "vexo/tools/registry.h"

namespace vexo::skills {

boost::asio::awaitable<std::string> handle_document_info(tools::ToolContext& ctx, const boost::json::object& args);
boost::asio::awaitable<std::string> handle_read_docx_structure(tools::ToolContext& ctx, const boost::json::object& args);
boost::asio::awaitable<std::string> handle_list_documents(tools::ToolContext& ctx, const boost::json::object& args);

tools::HandlerMap inspect_handlers();

}  // namespace vexo::skills
