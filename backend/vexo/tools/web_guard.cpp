/*
 * Decides whether an address may be fetched and, if so, which IP address to connect to.
 * validate_url runs the cheap checks on scheme, host name and port first, then turns the host into
 * addresses, either directly from a literal or through a resolver. Each address is tested against
 * tables of blocked IPv4 and IPv6 networks, and a single match refuses the URL. Whatever cannot be
 * parsed or resolved is refused too. The lookup goes through net::offload because getaddrinfo
 * blocks.
 */
#include "vexo/tools/web_guard.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <spdlog/spdlog.h>

#include "net/runtime.h"
#include "vexo/tools/utf8_text.h"

namespace vexo::tools::web {

namespace {

// Compared with the whole host after lower-casing and removal of trailing dots, so entries must be
// written that way.
constexpr std::array<std::string_view, 6> kBlockedHostnames = {
    "metadata",      "localhost", "ip6-loopback", "ip6-localhost", "localhost.localdomain",
    "metadata.google.internal"};

constexpr std::array<int, 12> kBlockedPorts = {25,   110,  143,  445,   587,   993,
                                               995,  3306, 5432, 6379,  11211, 27017};

// `base` is in host byte order and `bits` is the prefix length.
struct Net4 {
  std::uint32_t base;
  int bits;
};
// Puts the first octet in the highest byte: v4(10, 0, 0, 0) is 0x0A000000.
constexpr std::uint32_t v4(int a, int b, int c, int d) {
  return (std::uint32_t(a) << 24) | (std::uint32_t(b) << 16) | (std::uint32_t(c) << 8) |
         std::uint32_t(d);
}
constexpr std::array<Net4, 15> kBlocked4 = {{
    {v4(0, 0, 0, 0), 8},       {v4(10, 0, 0, 0), 8},      {v4(100, 64, 0, 0), 10},
    {v4(127, 0, 0, 0), 8},     {v4(169, 254, 0, 0), 16},  {v4(172, 16, 0, 0), 12},
    {v4(192, 0, 0, 0), 24},    {v4(192, 0, 2, 0), 24},    {v4(192, 168, 0, 0), 16},
    {v4(198, 18, 0, 0), 15},   {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24},
    {v4(224, 0, 0, 0), 4},     {v4(240, 0, 0, 0), 4},     {v4(255, 255, 255, 255), 32},
}};

// `base` is in network order, as in in6_addr; bytes left out of an initialiser are zero.
struct Net6 {
  std::array<std::uint8_t, 16> base;
  int bits;
};
// ::/128 (the unspecified address, which reaches this machine), ::1/128, fc00::/7, fe80::/10.
const std::array<Net6, 4> kBlocked6 = {{
    {{}, 128},
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128},
    {{0xfc}, 7},
    {{0xfe, 0x80}, 10},
}};

bool in_net6(const std::uint8_t* a, const Net6& n) {
  int bits = n.bits;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    // Whole bytes compare in full, the last one by its leading bits. For fe80::/10 the second byte
    // has 2 bits left, giving mask 0xc0, so 0xbf matches 0x80 and fe80 to febf are all covered.
    const std::uint8_t mask = bits >= 8 ? 0xff : static_cast<std::uint8_t>(0xff << (8 - bits));
    if ((a[i] & mask) != (n.base[i] & mask)) return false;
  }
  return true;
}

bool blocked4(std::uint32_t a) {
  return std::any_of(kBlocked4.begin(), kBlocked4.end(), [a](const Net4& n) {
    const std::uint32_t mask = n.bits == 0 ? 0 : ~std::uint32_t(0) << (32 - n.bits);
    return (a & mask) == (n.base & mask);
  });
}

// An empty function means that the system resolver is used.
Resolver& test_resolver() {
  static Resolver r;
  return r;
}

// The system resolver: addresses for TCP, in the order it gives them.
std::vector<Resolution> system_resolve(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<Resolution> out;
  // A failed lookup gives an empty list, which validate_url turns into a refusal.
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return out;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* src = nullptr;
    if (ai->ai_family == AF_INET) {
      src = &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
    } else if (ai->ai_family == AF_INET6) {
      src = &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    // The same text serves as checked and connect address, so the two cannot differ here.
    if (::inet_ntop(ai->ai_family, src, text, sizeof text)) out.push_back({text, text});
  }
  ::freeaddrinfo(found);
  return out;
}

UrlCheck refuse(std::string message) { return UrlCheck{false, std::move(message), {}}; }

}  // namespace

bool is_blocked_address(std::string_view address) {
  const std::string text(address);
  in_addr a4{};
  // inet_pton writes network byte order, while the table is in host order.
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) return blocked4(ntohl(a4.s_addr));
  in6_addr a6{};
  // Text that is neither IPv4 nor IPv6 counts as blocked.
  if (::inet_pton(AF_INET6, text.c_str(), &a6) != 1) return true;
  const std::uint8_t* b = a6.s6_addr;
  // Forms that carry an IPv4 address, which is where they lead: IPv4-mapped ::ffff:0:0/96,
  // NAT64 64:ff9b::/96 and IPv4-compatible ::/96 in the last 32 bits, 6to4 2002::/16 in the
  // 32 bits after the prefix.
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr std::uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  static constexpr std::uint8_t kCompatible[12] = {};
  for (const auto* prefix : {kMapped, kNat64, kCompatible})
    if (std::memcmp(b, prefix, 12) == 0) return blocked4(v4(b[12], b[13], b[14], b[15]));
  if (b[0] == 0x20 && b[1] == 0x02) return blocked4(v4(b[2], b[3], b[4], b[5]));
  return std::any_of(kBlocked6.begin(), kBlocked6.end(),
                     [b](const Net6& n) { return in_net6(b, n); });
}

void set_resolver_for_tests(Resolver resolver) { test_resolver() = std::move(resolver); }

boost::asio::awaitable<UrlCheck> validate_url(std::string_view url) {
  namespace urls = boost::urls;
  auto parsed = urls::parse_uri(url);
  if (!parsed) co_return refuse("Invalid URL");
  // A view into the caller's text, which must stay alive until the coroutine has finished.
  const urls::url_view u = *parsed;
  const std::string scheme = utf8::lower(u.scheme());
  if (scheme != "http" && scheme != "https")
    co_return refuse("Blocked scheme: " + scheme + ". Only http/https allowed.");
  // host_address gives an IPv6 literal without its brackets, the form inet_pton needs. Trailing
  // dots are then removed, so "localhost." is compared as "localhost".
  std::string host = u.has_authority() ? utf8::lower(u.host_address()) : std::string();
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) co_return refuse("No hostname in URL");
  if (std::find(kBlockedHostnames.begin(), kBlockedHostnames.end(), host) !=
      kBlockedHostnames.end()) {
    co_return refuse("Blocked hostname: " + host);
  }
  const bool has_port = u.has_port() && !u.port().empty();
  if (has_port) {
    const int port = static_cast<int>(u.port_number());
    if (std::find(kBlockedPorts.begin(), kBlockedPorts.end(), port) != kBlockedPorts.end())
      co_return refuse("Blocked port: " + std::string(u.port()));
  }
  // Only the resolver gets this value; the resulting addresses carry no port, so the default
  // serves http as well.
  const std::string port = has_port ? std::string(u.port()) : std::string("443");

  std::vector<Resolution> addresses;
  const auto type = u.host_type();
  if (type == urls::host_type::ipv4 || type == urls::host_type::ipv6) {
    // A literal skips the lookup but still goes through the address check below.
    addresses.push_back({host, host});
  } else if (type == urls::host_type::name) {
    if (const Resolver& hook = test_resolver()) {
      addresses = hook(host, port);
    } else {
      addresses = co_await net::offload([&host, &port] { return system_resolve(host, port); });
    }
  }
  // Also reached by host types other than a name, IPv4 or IPv6, for which no address was
  // collected.
  if (addresses.empty()) co_return refuse("DNS resolution failed for: " + host);
  // All addresses must pass, not just the one used: a host with one public and one private address
  // is refused.
  for (const auto& a : addresses) {
    if (is_blocked_address(a.checked)) {
      spdlog::warn("SSRF blocked: {} resolved to private IP {}", host, a.checked);
      co_return refuse("URL resolves to blocked IP range (" + a.checked + ")");
    }
  }
  // The first address in the resolver's order is the one the caller connects to.
  co_return UrlCheck{true, {}, addresses.front().connect};
}

}  // namespace vexo::tools::web
