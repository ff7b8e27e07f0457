// The check that every request passes before anything else: its Host must name this server
// (so a page served from another name that resolves to our address, DNS rebinding, cannot
// drive it), and a WebSocket upgrade that carries an Origin must come from an allowed origin.
#pragma once

#include "net/http.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace net {

inline constexpr const char* kBadHostDetail = "Invalid host header";
inline constexpr const char* kBadOriginDetail = "Origin not allowed";

class HostGate {
 public:
  // "127.0.0.1:<port>", "localhost:<port>" and "[::1]:<port>".
  void allow_loopback(std::uint16_t port);
  // The authority of an http or https address (its host, with its port when the address
  // gives one; the default port may also be written out). Ignored when `url` is not one.
  void allow_url(std::string_view url);
  // An authority as a Host header writes it; compared without regard to case.
  void allow_host(std::string_view authority);
  // Origins a WebSocket upgrade may carry (compared exactly).
  void allow_origins(std::vector<std::string> origins);

  // Nothing when the request may go on; else the answer that refuses it: 400 for a Host that
  // is missing (HTTP/1.1), repeated or not ours; 403 for an upgrade whose Origin is not
  // allowed (`null` included). An upgrade without Origin (a program, not a browser) passes.
  std::optional<Response> check(const Request& req) const;

  const std::vector<std::string>& hosts() const { return hosts_; }

 private:
  std::vector<std::string> hosts_;  // lower case
  std::vector<std::string> origins_;
};

}  // namespace net
