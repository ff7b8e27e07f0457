// The generated application context: the configuration, the granted permissions and the
// embedded interface assets, read from the program's compiled-in resource bundle.
#pragma once

#include <gio/gio.h>

#include <string>
#include <string_view>
#include <vector>

#include "framework/app_handle.h"
#include "framework/result.h"

namespace halvo::fw {

// Resource paths inside the bundle.
inline constexpr std::string_view kConfigResource = "/com/halvo/phone/config/app.json";
inline constexpr std::string_view kCapabilitiesResource =
    "/com/halvo/phone/config/capabilities.json";
inline constexpr std::string_view kAssetRoot = "/com/halvo/phone/ui";
// The content-security policy of the pages, with the hashes of the interface's scripts.
inline constexpr std::string_view kPagePolicyResource = "/com/halvo/phone/config/page-policy.txt";
// The canvas host page, below the interface root, and the policy it is served with instead.
inline constexpr std::string_view kCanvasHostPath = "/canvas-frame.html";
inline constexpr std::string_view kCanvasPolicyResource =
    "/com/halvo/phone/config/canvas-policy.txt";

struct Context {
  AppConfig config;
  std::vector<std::string> permissions;
  GResource* assets = nullptr;  // not owned; lives for the process
  std::string page_policy;       // sent with every page of the assets but the canvas host
  std::string canvas_policy;     // sent with the canvas host page
  size_t asset_count = 0;
};

// Parses the application configuration; the version must be three dot-separated numbers.
Result<AppConfig> parse_app_config(std::string_view json_text);
// Parses the capability file: {"permissions": ["...", ...]}.
Result<std::vector<std::string>> parse_capabilities(std::string_view json_text);

// Reads the configuration, the permissions and the page policies, and counts the assets of
// `bundle`.
Result<Context> load_context(GResource* bundle);

}  // namespace halvo::fw
