// The application tools' pages in the browser that the DevTools client drives: one tab per
// application.
#pragma once

#include <memory>

#include "vexo/tools/app_tools.h"

namespace vexo::automation {
class DevToolsClient;
}

namespace vexo::tools {

// A provider whose pages are tabs of `client` (which must outlive it).
std::shared_ptr<AppPageProvider> devtools_page_provider(automation::DevToolsClient& client);

}  // namespace vexo::tools
