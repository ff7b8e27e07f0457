// The handlers of the document and PDF tools, which the document area (skills/) stands above
// the tools and installs here; the documents family takes them in place of its "not
// available" answers.
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

#include "vexo/tools/registry.h"

namespace vexo::tools {

// Thread: filled on the loop at start-up, before the handler map is first read.
HandlerMap& document_tool_handlers();

// The documents family's one-time initialisation, run by the first call of one of its tools
// through the website family's forwarders (empty: none).
std::function<boost::asio::awaitable<void>()>& document_tools_init();

// Puts `handlers` in the documents family; the forwarders of a handler map built already
// reach them from then on.
void install_document_handlers(HandlerMap handlers);

}  // namespace vexo::tools
