// The browser-automation (DevTools protocol) client, as far as the shutdown sequence uses it.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace vexo::automation {

class DevToolsClient {
 public:
  // Closes the DevTools connection and, only when the backend launched the browser itself,
  // terminates that browser (logging "CDP Chrome process terminated").
  boost::asio::awaitable<void> shutdown();
  bool connected() const { return false; }
};

// Thread: the loop thread only.
DevToolsClient& get_devtools_client();

}  // namespace vexo::automation
