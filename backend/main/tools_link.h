// Wires the tool registry and the built-in hooks to the cloud link and the event hub.
#pragma once

namespace vexo {

// The built-in hooks' language model, skill save and broadcast; the catalogue's running
// terminals; the executor's skill search.
void install_tools_link();

}  // namespace vexo
