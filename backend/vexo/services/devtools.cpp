#include "vexo/services/devtools.h"

namespace vexo::automation {

// No connection and no browser of our own exist until browser control arrives.
boost::asio::awaitable<void> DevToolsClient::shutdown() { co_return; }

DevToolsClient& get_devtools_client() {
  static DevToolsClient c;
  return c;
}

}  // namespace vexo::automation
