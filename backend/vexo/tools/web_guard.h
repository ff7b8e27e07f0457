// The guard of web_fetch: refuses addresses that point into this machine or its network, and
// hands back the address it checked so that the connection goes exactly there (a second lookup
// between the check and the connection is what DNS rebinding exploits).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vexo::tools::web {

struct UrlCheck {
  bool safe = false;
  std::string message;          // empty when safe
  std::string connect_address;  // when safe: the checked address to connect to
};

// Scheme, host name, port, then every address the host resolves to.
boost::asio::awaitable<UrlCheck> validate_url(std::string_view url);

// True for an address inside a blocked network, for :: and for text that is no address; an
// IPv6 address that carries an IPv4 address (IPv4-mapped, IPv4-compatible, NAT64 64:ff9b::/96,
// 6to4 2002::/16) is judged as the IPv4 address it carries.
bool is_blocked_address(std::string_view address);

// What a host name resolves to: the address the guard checks, and the one the connection goes
// to (the same one, except under a test resolver that stands a public address in for a
// loopback fake).
struct Resolution {
  std::string checked;
  std::string connect;
};
using Resolver =
    std::function<std::vector<Resolution>(const std::string& host, const std::string& port)>;

// Replaces the system resolver for host names (address literals are never looked up); an
// empty function restores it. For in-process tests only: no setting or environment reaches it.
// Thread: set by a test while no fetch runs.
void set_resolver_for_tests(Resolver resolver);

}  // namespace vexo::tools::web
