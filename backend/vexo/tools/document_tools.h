// The handlers of the document and PDF tools, which the document area (skills/) stands above
// the tools and installs here; the documents family takes them in place of its "not
// available" answers.
#pragma once

#include "vexo/tools/registry.h"

namespace vexo::tools {

// Thread: filled on the loop at start-up, before the handler map is first read.
HandlerMap& document_tool_handlers();

// Puts `handlers` in the documents family and in a handler map built already.
void install_document_handlers(HandlerMap handlers);

}  // namespace vexo::tools
