#include "framework/asset_scheme.h"

#include <webkit2/webkit2.h>

#include <array>
#include <utility>

#include "framework/context.h"
#include "halvo_origins.h"

namespace halvo::fw {

namespace {

void serve_asset(WebKitURISchemeRequest* request, GResource* assets) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string resource;
  if (uri && is_app_origin(uri)) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string rel = asset_resource_path(path ? path : "/");
    if (!rel.empty()) resource = std::string(kAssetRoot) + rel;
  }
  GBytes* bytes = nullptr;
  if (!resource.empty() && assets) {
    bytes = g_resource_lookup_data(assets, resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  }
  if (!bytes) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, mime_type_for(resource).c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, GResource* assets) {
  std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(
      context, scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        serve_asset(request, static_cast<GResource*>(data));
      },
      assets, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

bool is_app_origin(std::string_view uri) {
  std::string origin(kDesktopOrigins[0]);
  if (uri.substr(0, origin.size()) != origin) return false;
  std::string_view rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string app_url(std::string_view relative) {
  std::string url(kDesktopOrigins[0]);
  url += '/';
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  url += relative;
  return url;
}

std::string asset_resource_path(std::string_view request_path) {
  std::string_view p = request_path.substr(0, request_path.find_first_of("?#"));
  if (p.empty() || p == "/") return "/index.html";
  if (p.front() != '/') return {};
  // Reject dot segments and empty segments outright; resources have neither.
  size_t pos = 1;
  while (pos <= p.size()) {
    size_t next = p.find('/', pos);
    std::string_view seg = p.substr(pos, next == std::string_view::npos ? p.npos : next - pos);
    if (seg == "." || seg == ".." || (seg.empty() && next != std::string_view::npos)) return {};
    if (seg.find('\\') != std::string_view::npos || seg.find('%') != std::string_view::npos) {
      return {};
    }
    if (next == std::string_view::npos) break;
    pos = next + 1;
  }
  if (p.back() == '/') return std::string(p) + "index.html";
  return std::string(p);
}

std::string mime_type_for(std::string_view path) {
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
    if (path.size() >= ext.size() &&
        g_ascii_strncasecmp(path.data() + path.size() - ext.size(), ext.data(), ext.size()) == 0) {
      return std::string(type);
    }
  }
  return "application/octet-stream";
}

}  // namespace halvo::fw
