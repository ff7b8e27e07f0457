// The asset scheme: the program's own origin (halvo://localhost), which pages belong to it, and
// how its requests are served from the interface assets compiled into the program.
#pragma once

#include <gio/gio.h>

#include <string>
#include <string_view>
#include <vector>
#include <cstdint>

typedef struct _WebKitWebContext WebKitWebContext;

namespace halvo::fw {

// True for pages of our own origin (halvo://localhost), or of the development server when one
// is set.
bool is_app_origin(std::string_view uri);

// Development runs load the pages from a development server (an http origin on the loop-back
// host, such as "http://localhost:5173") instead of the embedded assets. False for any other
// origin, which is then not taken.
bool set_development_origin(std::string_view origin);
// The development server's origin, or empty.
std::string development_origin();

// The app-relative URL of a window ("index.html#/quick") as an absolute URL of our scheme.
std::string app_url(std::string_view relative);

// Resource path inside the embedded assets for a request path ("/" -> "/index.html"), its
// percent-escapes decoded and a trailing "/" dropped; empty when the path is not acceptable.
std::string asset_resource_path(std::string_view request_path);
// The paths tried for a request, in order: the path, the path + ".html", the path +
// "/index.html", then "/index.html", so that every route of the interface loads its page.
std::vector<std::string> asset_candidates(std::string_view request_path);
std::string mime_type_for(std::string_view path);

// The page policy with its backend sources moved to `backend_port` and `extra_connect` (a
// list of origins separated by blanks) added to connect-src.
std::string page_policy_for(std::string_view policy, uint16_t backend_port,
                            std::string_view extra_connect = {});

// The policy a page of the assets goes out with: the canvas host page (`resource`, below the
// interface root, as the lookup found it) gets `canvas_policy`, every other page `policy`.
const std::string& policy_for_page(std::string_view resource, const std::string& policy,
                                   const std::string& canvas_policy);

// Registers the scheme on `context`, secure and CORS-enabled, serving the files of `assets`
// (not owned; it must live as long as the context) below the interface root; pages go out
// with the content-security policy `policy`, the canvas host page with `canvas_policy`.
void register_asset_scheme(WebKitWebContext* context, GResource* assets, std::string policy,
                           std::string canvas_policy);

}  // namespace halvo::fw
