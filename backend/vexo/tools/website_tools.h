// The website family's own handlers (scaffold_website, open_website, manage_project_data,
// git_status), which the applications side stands above the tools and installs here, and the
// order of the family's 32 names: its four tools, then the forwarded Neon, Vercel, document,
// PDF and presentation tools.
#pragma once

#include <string_view>
#include <vector>

#include "vexo/tools/registry.h"

namespace vexo::tools {

// Thread: filled on the loop at start-up, before the handler map is first read.
HandlerMap& website_tool_handlers();
// Puts `handlers` in the website family and in a handler map built already.
void install_website_handlers(HandlerMap handlers);
// The website family's entries put again in a handler map built already (after a target
// family got its handlers).
void refresh_website_entries();

// The handlers of a forwarded family whose module stands above the tools ("neon", "vercel"):
// the family takes them in place of its "not available" answers. Thread: filled on the loop at
// start-up, before the handler map is first read.
HandlerMap& forwarded_family_handlers(std::string_view family);
// Puts `handlers` in the family; the forwarders of a handler map built already reach them and
// are offered from then on.
void install_forwarded_handlers(std::string_view family, HandlerMap handlers);

}  // namespace vexo::tools

namespace vexo::tools::families {

const std::vector<std::string_view>& website_handler_names();

}  // namespace vexo::tools::families
