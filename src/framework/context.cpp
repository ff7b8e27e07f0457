/*
 * Turns a resource bundle into the Context the application starts from. load_context fetches the
 * configuration, the permissions and the two policies as text, has the two JSON documents parsed
 * and counts the interface files. It stops at the first failure, so a caller gets either a filled
 * Context or a text saying what is wrong.
 */
#include "framework/context.h"

#include <boost/json/parse.hpp>

namespace halvo::fw {

namespace json = boost::json;

namespace {

bool is_version(std::string_view v) {
  int parts = 0;
  size_t i = 0;
  // The bound includes v.size(), so a trailing dot yields an empty last part and fails: in "1.2."
  // the third pass starts at 4, which is the length.
  while (i <= v.size()) {
    size_t end = v.find('.', i);
    if (end == std::string_view::npos) end = v.size();
    std::string_view part = v.substr(i, end - i);
    if (part.empty()) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    ++parts;
    i = end + 1;
    if (end == v.size()) break;
  }
  return parts == 3;
}

Result<std::string> bytes_of(GResource* bundle, std::string_view path) {
  GError* err = nullptr;
  GBytes* bytes =
      g_resource_lookup_data(bundle, std::string(path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &err);
  if (!bytes) {
    std::string msg = err ? err->message : "not found";
    if (err) g_error_free(err);
    return make_error(std::string(path) + ": " + msg);
  }
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // Copied before the unref, which may free the data. An empty resource can give a null pointer,
  // which std::string must not receive.
  std::string out(data ? data : "", size);
  g_bytes_unref(bytes);
  return out;
}

size_t count_files(GResource* bundle, const std::string& dir) {
  char** children =
      g_resource_enumerate_children(bundle, dir.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!children) return 0;
  size_t n = 0;
  for (char** c = children; *c; ++c) {
    std::string name = *c;
    if (!name.empty() && name.back() == '/') {
      // The names of subdirectories end in a slash, so dir + name is again a valid argument; dir
      // itself must end in one too.
      n += count_files(bundle, dir + name);
    } else {
      ++n;
    }
  }
  g_strfreev(children);
  return n;
}

}  // namespace

Result<AppConfig> parse_app_config(std::string_view json_text) {
  json::error_code ec;
  json::value v = json::parse(json_text, ec);
  if (ec || !v.is_object()) return make_error("application configuration is not a JSON object");
  const json::object& o = v.get_object();
  AppConfig c;
  // Pairs each key with the field it fills. The first key that is missing, empty or not a string
  // ends the parse, in this order.
  for (auto [key, field] :
       {std::pair{"identifier", &c.identifier}, std::pair{"productName", &c.product_name},
        std::pair{"version", &c.version}}) {
    const json::value* f = o.if_contains(key);
    if (!f || !f->is_string() || f->get_string().empty()) {
      return make_error(std::string("application configuration lacks ") + key);
    }
    *field = std::string(f->get_string());
  }
  if (!is_version(c.version)) return make_error("application version is not N.N.N: " + c.version);
  return c;
}

Result<std::vector<std::string>> parse_capabilities(std::string_view json_text) {
  json::error_code ec;
  json::value v = json::parse(json_text, ec);
  if (ec || !v.is_object()) return make_error("capabilities are not a JSON object");
  const json::value* p = v.get_object().if_contains("permissions");
  if (!p || !p->is_array()) return make_error("capabilities lack a permissions list");
  std::vector<std::string> out;
  for (const json::value& e : p->get_array()) {
    // One bad entry fails the whole list, so a permission is not left out unnoticed; an empty list
    // is accepted.
    if (!e.is_string()) return make_error("a permission is not a string");
    out.emplace_back(e.get_string());
  }
  return out;
}

Result<Context> load_context(GResource* bundle) {
  if (!bundle) return make_error("no resource bundle");
  auto config_text = bytes_of(bundle, kConfigResource);
  if (!config_text) return make_error(config_text.error());
  auto config = parse_app_config(*config_text);
  if (!config) return make_error(config.error());
  auto caps_text = bytes_of(bundle, kCapabilitiesResource);
  if (!caps_text) return make_error(caps_text.error());
  auto caps = parse_capabilities(*caps_text);
  if (!caps) return make_error(caps.error());
  auto policy = bytes_of(bundle, kPagePolicyResource);
  if (!policy) return make_error(policy.error());
  if (policy->empty()) return make_error("the page policy is empty");
  auto canvas_policy = bytes_of(bundle, kCanvasPolicyResource);
  if (!canvas_policy) return make_error(canvas_policy.error());
  if (canvas_policy->empty()) return make_error("the canvas policy is empty");
  Context ctx;
  ctx.page_policy = *policy;
  ctx.canvas_policy = *canvas_policy;
  ctx.config = *config;
  ctx.permissions = *caps;
  // No reference is taken here, so the bundle must stay alive as long as the Context is used.
  ctx.assets = bundle;
  ctx.asset_count = count_files(bundle, std::string(kAssetRoot) + "/");
  if (ctx.asset_count == 0) return make_error("the bundle holds no interface assets");
  return ctx;
}

}  // namespace halvo::fw
