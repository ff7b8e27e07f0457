// The asset scheme: the program's own origin (halvo://localhost), which pages belong to it, and
// how its requests are served from the interface assets compiled into the program.
#pragma once

#include <gio/gio.h>

#include <string>
#include <string_view>

typedef struct _WebKitWebContext WebKitWebContext;

namespace halvo::fw {

// True for pages of our own origin (halvo://localhost).
bool is_app_origin(std::string_view uri);

// The app-relative URL of a window ("index.html#/quick") as an absolute URL of our scheme.
std::string app_url(std::string_view relative);

// Resource path inside the embedded assets for a request path ("/" -> "/index.html");
// empty when the path is not acceptable.
std::string asset_resource_path(std::string_view request_path);
std::string mime_type_for(std::string_view path);

// Registers the scheme on `context`, secure and CORS-enabled, serving the files of `assets`
// (not owned; it must live as long as the context) below the interface root.
void register_asset_scheme(WebKitWebContext* context, GResource* assets);

}  // namespace halvo::fw
