// Custom tools that the user or the assistant defines as shell commands. Run when named.
#include "vexo/tools/families.h"

namespace vexo::tools::families {

Family custom_tools() {
  return Family{"dynamic", nullptr,
                unavailable_handlers({"create_tool", "list_custom_tools", "delete_custom_tool"})};
}

}  // namespace vexo::tools::families
