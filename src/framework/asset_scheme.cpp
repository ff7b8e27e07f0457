/*
 * Serves the bundled pages and files to the web views through a custom URI scheme and decides
 * which addresses count as the application's own. A request's path is decoded and checked,
 * expanded into candidate names and looked up in the GResource; HTML answers also get a
 * Content-Security-Policy header. A development origin, if set, is shared under a mutex: app_url
 * then builds addresses on it and is_app_origin accepts it beside the built-in one.
 * page_policy_for prepares a policy text for the backend port in use.
 */
#include "framework/asset_scheme.h"

#include <webkit2/webkit2.h>

#include <array>
#include <libsoup/soup.h>

#include <mutex>
#include <regex>
#include <utility>

#include "framework/context.h"
#include "framework/start_log.h"
#include "halvo_origins.h"

namespace halvo::fw {

namespace {

// Shared by all requests of the scheme. The strings are owned, while the GResource is a plain
// pointer and must outlive the context's use of the scheme.
struct SchemeData {
  GResource* assets;
  std::string policy;
  std::string canvas_policy;
};

// Guards g_dev_origin; readers get a copy, so the lock is not held while they use it.
std::mutex g_dev_mutex;
std::string g_dev_origin;

bool has_resource(GResource* assets, const std::string& path) {
  return g_resource_get_info(assets, path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr,
                             nullptr);
}

void fail_request(WebKitURISchemeRequest* request, const char* uri) {
  // The address may be null, which %s must not receive.
  GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

// An address outside the application's origin, or one without a matching entry, leaves the
// resource name empty and ends in fail_request.
void serve_asset(WebKitURISchemeRequest* request, const SchemeData& data) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string resource;
  if (uri && is_app_origin(uri) && data.assets) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    // The first candidate that exists wins: for "/settings" stored as "/settings.html" that is the
    // second one.
    for (const std::string& rel : asset_candidates(path ? path : "/")) {
      std::string candidate = std::string(kAssetRoot) + rel;
      if (has_resource(data.assets, candidate)) {
        resource = std::move(candidate);
        break;
      }
    }
  }
  // The entries are stored compressed; the lookup hands back the plain bytes.
  GBytes* bytes = resource.empty() ? nullptr
                                   : g_resource_lookup_data(data.assets, resource.c_str(),
                                                            G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) {
    fail_request(request, uri);
    return;
  }
  log_start_moment("first asset served");
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  // Taken from the entry found, not from the path requested, so "/settings" answered by
  // "/settings.html" is sent as text/html.
  std::string type = mime_type_for(resource);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  const std::string& policy = policy_for_page(resource, data.policy, data.canvas_policy);
  // Only HTML pages carry the header, and an empty policy sends none.
  if (type == "text/html" && !policy.empty()) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  if (type == "text/html") log_start_moment("first page served");
  // Drops the references created here; the request and the response hold their own for as long as
  // they need them.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The origin must end where the prefix ends. With an origin on port 3000, an address on port 30001
// fails because the rest begins with "1". An empty origin matches nothing, so an unset development
// origin accepts no address.
bool origin_prefix(std::string_view uri, std::string_view origin) {
  if (origin.empty() || uri.substr(0, origin.size()) != origin) return false;
  std::string_view rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

}  // namespace

// Returns a reference to one of the two arguments, so both must outlive its use. The lengths are
// compared first, then root and page path piece by piece, without building a joined string.
const std::string& policy_for_page(std::string_view resource, const std::string& policy,
                                   const std::string& canvas_policy) {
  std::string_view root = kAssetRoot;
  bool canvas = resource.size() == root.size() + kCanvasHostPath.size() &&
                resource.substr(0, root.size()) == root &&
                resource.substr(root.size()) == kCanvasHostPath;
  return canvas ? canvas_policy : policy;
}

void register_asset_scheme(WebKitWebContext* context, GResource* assets, std::string policy,
                           std::string canvas_policy) {
  std::string scheme(kAppScheme);
  // Lives as long as the context.
  auto* data = new SchemeData{assets, std::move(policy), std::move(canvas_policy)};
  // The last lambda deletes the data when WebKit drops the registration.
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer d) {
        serve_asset(request, *static_cast<SchemeData*>(d));
      },
      data, [](gpointer d) { delete static_cast<SchemeData*>(d); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure keeps WebKit from treating these pages as insecure content; the CORS mark lets
  // cross-origin requests to the scheme be made under the CORS rules.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

bool set_development_origin(std::string_view origin) {
  static const std::regex kLoopback(R"(^http://(localhost|127\.0\.0\.1):[0-9]{1,5}$)");
  if (!std::regex_match(origin.begin(), origin.end(), kLoopback)) return false;
  std::lock_guard lock(g_dev_mutex);
  g_dev_origin = std::string(origin);
  return true;
}

std::string development_origin() {
  std::lock_guard lock(g_dev_mutex);
  return g_dev_origin;
}

bool is_app_origin(std::string_view uri) {
  return origin_prefix(uri, kDesktopOrigins[0]) || origin_prefix(uri, development_origin());
}

// Leading slashes are stripped because one is added here: "/a.html" and "a.html" give the same
// address, and an empty text gives the root.
std::string app_url(std::string_view relative) {
  std::string dev = development_origin();
  std::string url = dev.empty() ? std::string(kDesktopOrigins[0]) : dev;
  url += '/';
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  url += relative;
  return url;
}

// Maps a request path to a resource name, or to an empty string when the path is refused. Decoding
// comes before the segment checks, so "%2e%2e" is seen as "..".
std::string asset_resource_path(std::string_view request_path) {
  std::string_view raw = request_path.substr(0, request_path.find_first_of("?#"));
  char* unescaped = g_uri_unescape_segment(raw.data(), raw.data() + raw.size(), "/");
  if (!unescaped) return {};  // a broken escape, or an escaped "/" or NUL
  std::string decoded(unescaped);
  g_free(unescaped);
  std::string_view p = decoded;
  // "/docs/" is looked up as "/docs"; the root "/" is left for the next line.
  if (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty() || p == "/") return "/index.html";
  if (p.front() != '/') return {};
  // Reject dot segments and empty segments outright; resources have neither.
  size_t pos = 1;
  // Walks the segments after the leading slash: "/a/../b" yields "a", then "..", and is refused
  // there.
  while (pos <= p.size()) {
    size_t next = p.find('/', pos);
    std::string_view seg = p.substr(pos, next == std::string_view::npos ? p.npos : next - pos);
    if (seg == "." || seg == ".." || (seg.empty() && next != std::string_view::npos)) return {};
    if (seg.find('\\') != std::string_view::npos) return {};
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  return std::string(p);
}

// "/settings" gives "/settings", "/settings.html", "/settings/index.html" and "/index.html", in
// that order. The last entry answers paths without an entry of their own with the start page; a
// refused path gets only that.
std::vector<std::string> asset_candidates(std::string_view request_path) {
  std::string p = asset_resource_path(request_path);
  if (p.empty() || p == "/index.html") return {"/index.html"};
  return {p, p + ".html", p + "/index.html", "/index.html"};
}

// Returns a copy of the policy with the default backend port replaced by the actual one, for http
// and ws alike, and with extra_connect added to the allowed connections.
std::string page_policy_for(std::string_view policy, uint16_t backend_port,
                            std::string_view extra_connect) {
  std::string out(policy);
  std::string from = "127.0.0.1:" + std::to_string(kDefaultBackendPort);
  std::string to = "127.0.0.1:" + std::to_string(backend_port);
  if (from != to) {
    for (std::string_view scheme : {"http://", "ws://"}) {
      std::string a = std::string(scheme) + from, b = std::string(scheme) + to;
      size_t at = out.find(a);
      while (at != std::string::npos) {
        size_t end = at + a.size();
        // Only the whole origin: not a longer port that begins with the same digits.
        if (end < out.size() && out[end] >= '0' && out[end] <= '9') {
          // If the default were 400, a match inside port 4000 would be skipped here, and the
          // search goes on behind it.
          at = out.find(a, end);
          continue;
        }
        out.replace(at, a.size(), b);
        // Resumes behind the replacement, so text just written is not searched again.
        at = out.find(a, at + b.size());
      }
    }
  }
  if (!extra_connect.empty()) {
    const std::string name = "connect-src ";
    size_t at = out.find(name);
    if (at != std::string::npos) {
      size_t end = out.find(';', at);
      // Goes in before the semicolon that ends the directive, or at the end of the text:
      // "connect-src 'self'; img-src x" with "data:" becomes "connect-src 'self' data:; img-src
      // x". Without the directive the policy stays as it is.
      out.insert(end == std::string::npos ? out.size() : end, " " + std::string(extra_connect));
    }
  }
  return out;
}


std::string mime_type_for(std::string_view path) {
  // The size must match the number of pairs: a spare element would have an empty suffix, which
  // fits every path, and return an empty type.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes = {{
      {".html", "text/html"},        {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},
      {".json", "application/json"}, {".map", "application/json"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},
      {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},         {".webp", "image/webp"},
      {".ico", "image/x-icon"},      {".woff", "font/woff"},
      {".woff2", "font/woff2"},      {".ttf", "font/ttf"},
      {".otf", "font/otf"},          {".wasm", "application/wasm"},
      {".mp3", "audio/mpeg"},        {".wav", "audio/wav"},
      {".txt", "text/plain"},        {".webmanifest", "application/manifest+json"},
  }};
  for (const auto& [ext, type] : kTypes) {
    // The length test comes first, or the pointer would start before the path. Case is ignored, so
    // "LOGO.PNG" is image/png; the dot in the suffix keeps ".js" from matching "x.mjs".
    if (path.size() >= ext.size() &&
        g_ascii_strncasecmp(path.data() + path.size() - ext.size(), ext.data(), ext.size()) == 0) {
      return std::string(type);
    }
  }
  return "application/octet-stream";
}

}  // namespace halvo::fw
