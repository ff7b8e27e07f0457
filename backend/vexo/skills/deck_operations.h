// presentation_operations: several decks merged into one, or a file converted to PDF by
// LibreOffice (a fresh private profile, a hidden output folder beside the target, the PDF
// claimed without replacing a file; the converter tracked under the conversation).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "vexo/tools/registry.h"

namespace vexo::skills {

boost::asio::awaitable<std::string> handle_presentation_operations(tools::ToolContext& ctx,
                                                                   const boost::json::object& args);

}  // namespace vexo::skills
