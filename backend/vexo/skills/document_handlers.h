// The document tools: Markdown to PDF or Word, Word edits, conversion and merge.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "vexo/tools/registry.h"

namespace vexo::skills {

boost::asio::awaitable<std::string> handle_create_document(tools::ToolContext& ctx, const boost::json::object& args);
boost::asio::awaitable<std::string> handle_edit_document(tools::ToolContext& ctx, const boost::json::object& args);
boost::asio::awaitable<std::string> handle_convert_document(tools::ToolContext& ctx, const boost::json::object& args);
boost::asio::awaitable<std::string> handle_merge_documents(tools::ToolContext& ctx, const boost::json::object& args);

// The handlers of this module by tool name.
tools::HandlerMap document_handlers();

}  // namespace vexo::skills
