/*
 * Keeps a list of accepted Host values and one of accepted origins, and refuses requests that do
 * not fit them. The allow_ methods fill the lists at setup, all hosts going through allow_host,
 * which lower-cases them and drops duplicates; check lower-cases the request's Host before it
 * compares.
 */
#include "net/host_gate.h"

#include <boost/beast/core/string.hpp>

#include <algorithm>

#include "text/text.h"

namespace net {

namespace {

// Headers::get returns the first match only, so repeated fields have to be counted; names compare
// without regard to case, as they do there.
std::size_t count_fields(const Headers& h, std::string_view name) {
  return static_cast<std::size_t>(
      std::count_if(h.items().begin(), h.items().end(),
                    [&](const auto& f) { return boost::beast::iequals(f.first, name); }));
}

}  // namespace

void HostGate::allow_host(std::string_view authority) {
  std::string a = halvo::text::ascii_lower(authority);
  if (a.empty() || std::find(hosts_.begin(), hosts_.end(), a) != hosts_.end()) return;
  hosts_.push_back(std::move(a));
}

void HostGate::allow_loopback(std::uint16_t port) {
  const std::string p = ":" + std::to_string(port);
  for (const char* h : {"127.0.0.1", "localhost", "[::1]"}) allow_host(h + p);
}

void HostGate::allow_url(std::string_view url) {
  std::string default_port;
  if (url.starts_with("http://")) {
    url.remove_prefix(7);
    default_port = "80";
  } else if (url.starts_with("https://")) {
    url.remove_prefix(8);
    default_port = "443";
  } else {
    return;
  }
  std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  // User information before the last '@' is not part of what a Host header carries.
  if (auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  if (authority.empty()) return;
  allow_host(authority);
  // With or without the default port written out.
  const std::string suffix = ":" + default_port;
  const bool bracketed_end = authority.back() == ']';
  const auto colon = authority.rfind(':');
  // A colon inside an IPv6 address is no port separator: "[::1]" ends in ']' and has no port,
  // while in "[::1]:9000" the last colon follows the ']'.
  const bool has_port = colon != std::string_view::npos && !bracketed_end &&
                        (authority.front() != '[' || authority[colon - 1] == ']');
  if (!has_port) {
    allow_host(std::string(authority) + suffix);
  } else if (authority.substr(colon) == suffix) {
    allow_host(authority.substr(0, colon));
  }
}

void HostGate::allow_origins(std::vector<std::string> origins) { origins_ = std::move(origins); }

std::optional<Response> HostGate::check(const Request& req) const {
  const std::size_t hosts = count_fields(req.headers, "Host");
  if (hosts > 1) return Response::error(400, kBadHostDetail);
  // HTTP/1.0 (version 10) may come without a Host, but one that is sent must still match.
  if (hosts == 0) {
    if (req.version >= 11) return Response::error(400, kBadHostDetail);
  } else if (std::find(hosts_.begin(), hosts_.end(),
                       halvo::text::ascii_lower(*req.header("Host"))) == hosts_.end()) {
    return Response::error(400, kBadHostDetail);
  }
  if (req.is_websocket_upgrade) {
    const std::size_t origins = count_fields(req.headers, "Origin");
    if (origins > 1) return Response::error(403, kBadOriginDetail);
    // Compared as sent, without lower-casing, unlike the Host.
    if (origins == 1 &&
        std::find(origins_.begin(), origins_.end(), *req.header("Origin")) == origins_.end())
      return Response::error(403, kBadOriginDetail);
  }
  return std::nullopt;
}

}  // namespace net
