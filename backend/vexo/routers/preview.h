// The preview proxy: a dev server of this machine shown through the backend, its framing
// headers removed, root-relative asset addresses sent back through the proxy and an element
// inspector put into its pages. It is served on the API's origin (behind the token, sandboxed)
// and on the preview origin, a second loop-back listener whose only route it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/router.h"

namespace vexo::routers {

// A dev server's address taken from a proxy path.
struct ProxyTarget {
  std::string origin;  // scheme, host and port as the address wrote them ("http://localhost:5173")
  std::string path;    // the path on the target, still percent-encoded; "/" at least
  std::string scheme;  // "http" or "https"
  std::string host;    // "localhost" or "127.0.0.1"
  std::uint16_t port = 0;
};

// The target of `/api/preview/<origin><path>`: from the raw request path when it starts with
// "/api/preview/", else from the decoded path parameter. The origin is written plainly
// (http://localhost:5173/about) or percent-encoded (http%3A%2F%2Flocalhost%3A5173/about).
// Nothing for an empty or malformed address, or a host other than localhost and 127.0.0.1.
std::optional<ProxyTarget> _parse_proxy_path(std::string_view raw_path, std::string_view target_url);

// "/api/preview/" followed by the origin with every character but letters, digits and "-._~"
// percent-encoded.
std::string proxy_base(std::string_view origin);

// The page with the proxy base put before every root-relative value of a src, href or action
// attribute, and the inspector script before the first "</head>" (none without one).
std::string rewrite_page(std::string_view html, std::string_view base);

// The element inspector, built once.
const std::string& inspector_script();

// The preview origin's port: PREVIEW_PORT (the environment, then the env file) when it is a
// port number, else BACKEND_PORT + 1.
std::uint16_t configured_preview_port();

// The backend's own two ports, which the proxy never fetches (a request to itself would loop).
// Until they are set, BACKEND_PORT and configured_preview_port(). Thread: the loop's.
void set_own_ports(std::uint16_t api_port, std::uint16_t preview_port);

// The proxy's answer to a GET below /api/preview/, as the preview origin sends it.
net::awaitable<net::Response> proxy_preview(net::Request& req);

// The preview origin's router: GET /api/preview/{target_url:path}, nothing else.
net::Router preview_origin_router();

}  // namespace vexo::routers
