/*
 * Answers the shortcut queries from small JSON preference files and holds the replaceable service
 * behind them. Each getter goes through load_saved_accelerator to load_accelerator_file and falls
 * back to its built-in default when that yields nothing. The setters here write no file, so a
 * refused change leaves the next getter's answer as it was.
 */
#include "desktop_integrations.h"

#include <boost/json/parse.hpp>
#include <fstream>
#include <sstream>

#include "shell_state.h"

namespace halvo::shell {

namespace json = boost::json;

namespace {

constexpr std::string_view kNoShortcutFacility = "global shortcuts are not available";

Replaceable<ShortcutService> g_shortcuts(std::make_shared<UnavailableShortcutService>());

}  // namespace

std::optional<TrayRect> fresh_anchor(fw::AppHandle& app) {
  // Calling an empty std::function would throw std::bad_function_call.
  if (!fresh_anchor_hook) return std::nullopt;
  return fresh_anchor_hook(app);
}

std::optional<std::string> load_saved_accelerator(std::string_view file_name) {
  auto dir = BACKEND_APP_DATA_DIR.load();
  if (!dir) return std::nullopt;
  return load_accelerator_file(*dir / std::string(file_name));
}

std::optional<std::string> load_accelerator_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  json::error_code ec;
  // With the error code, malformed or empty text is reported through ec instead of an exception,
  // so a damaged file ends in the default.
  json::value v = json::parse(ss.str(), ec);
  if (ec || !v.is_object()) return std::nullopt;
  // A null pointer means the key is absent. {"accelerator": 5} is refused by the type check, while
  // an empty string counts as a saved value and keeps value_or from supplying the default.
  const json::value* a = v.get_object().if_contains("accelerator");
  if (!a || !a->is_string()) return std::nullopt;
  return std::string(a->get_string());
}

std::string UnavailableShortcutService::get_global_shortcut() {
  return load_saved_accelerator("shortcut.json").value_or(std::string(kDefaultQuickChatShortcut));
}
fw::Status UnavailableShortcutService::set_global_shortcut(fw::AppHandle&, const std::string&) {
  return fw::make_error("Failed to register shortcut: " + std::string(kNoShortcutFacility));
}
std::string UnavailableShortcutService::get_dictation_shortcut() {
  return load_saved_accelerator("dictation_shortcut.json")
      .value_or(std::string(kDefaultDictationShortcut));
}
fw::Status UnavailableShortcutService::set_dictation_shortcut(fw::AppHandle&, const std::string&) {
  return fw::make_error("Failed to register dictation shortcut: " +
                        std::string(kNoShortcutFacility));
}
std::string UnavailableShortcutService::get_docs_search_shortcut() {
  return load_saved_accelerator("docs_search_shortcut.json")
      .value_or(std::string(kDefaultDocsSearchShortcut));
}
fw::Status UnavailableShortcutService::set_docs_search_shortcut(fw::AppHandle&,
                                                                const std::string&) {
  return fw::make_error("Failed to register docs-search shortcut: " +
                        std::string(kNoShortcutFacility));
}

std::shared_ptr<ShortcutService> shortcut_service() { return g_shortcuts.get(); }

void set_shortcut_service(std::unique_ptr<ShortcutService> service) {
  // Ownership passes from the unique_ptr into the shared holder that shortcut_service() reads.
  g_shortcuts.replace(std::move(service));
}

}  // namespace halvo::shell
