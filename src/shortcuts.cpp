/*
 * Registers three global shortcuts, keeps the user's choices in small JSON files and turns key
 * presses into actions. At start-up the hook creates the key facility and the service, which loads
 * each accelerator or its default and registers it. A setter parses the new text, registers it and
 * then saves it. The dictation and docs-search texts are also held in process-wide variables,
 * because `handle` compares a pressed shortcut with those two and takes anything else as quick
 * chat.
 */
#include "shortcuts.h"

#include <sys/stat.h>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>

#include "deep_links.h"
#include "supervisor/logs.h"
#include "windows.h"

namespace halvo::shell {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// File names inside the app data directory. Renaming one makes the saved choice unreachable, and
// the default takes its place.
constexpr std::string_view kQuickChatFile = "shortcut.json";
constexpr std::string_view kDictationFile = "dictation_shortcut.json";
constexpr std::string_view kDocsSearchFile = "docs_search_shortcut.json";

// Start-up registration of one shortcut: the three lines of its kind.
struct StartupTexts {
  std::string_view bad;
  std::string_view registered;
  std::string_view failed;
};

// Reports every outcome on standard error and returns nothing, so one bad or refused shortcut
// doesn't keep the others from being registered.
void register_one(fw::GlobalShortcuts& facility, const std::string& accel, const StartupTexts& t) {
  auto parsed = parse_shortcut(accel);
  if (!parsed) {
    print_err("[HalvoPhone] " + std::string(t.bad) + ": " + parsed.error());
    return;
  }
  if (auto r = facility.register_shortcut(*parsed); r) {
    print_err("[HalvoPhone] " + std::string(t.registered) + ": " + accel);
  } else {
    print_err("[HalvoPhone] " + std::string(t.failed) + " '" + accel + "': " + r.error());
  }
}

// An empty text stands for "not set yet", the state of the variables before start-up registration
// or a setter fills them.
std::string or_default(std::string value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

}  // namespace

std::string current_dictation_accel() {
  return or_default(CURRENT_DICTATION_SHORTCUT.load(), kDefaultDictationShortcut);
}
std::string current_docs_search_accel() {
  return or_default(CURRENT_DOCS_SEARCH_SHORTCUT.load(), kDefaultDocsSearchShortcut);
}
void set_current_dictation_accel(std::string accel) {
  CURRENT_DICTATION_SHORTCUT.store(std::move(accel));
}
void set_current_docs_search_accel(std::string accel) {
  CURRENT_DOCS_SEARCH_SHORTCUT.store(std::move(accel));
}

fw::Result<fw::Shortcut> parse_shortcut(const std::string& accel) {
  auto r = fw::parse_accelerator(accel);
  // Adds the rejected text to the parser's message, as the setters hand this error to their
  // caller.
  if (!r) return fw::make_error("Invalid shortcut '" + accel + "': " + r.error());
  return r;
}

GlobalShortcutService::GlobalShortcutService(fw::GlobalShortcuts& facility,
                                             std::optional<fs::path> data_dir)
    : facility_(facility), data_dir_(std::move(data_dir)) {}

std::optional<fs::path> GlobalShortcutService::pref_path(std::string_view file) const {
  // The directory given at construction wins. Otherwise the shared value is read on each call, so
  // a directory recorded after construction is still found.
  std::optional<fs::path> dir = data_dir_ ? data_dir_ : BACKEND_APP_DATA_DIR.load();
  if (!dir) return std::nullopt;
  return *dir / std::string(file);
}

std::optional<std::string> GlobalShortcutService::load(std::string_view file) const {
  auto path = pref_path(file);
  // No known directory looks the same to callers as no stored choice: they fall back to the
  // default.
  if (!path) return std::nullopt;
  return load_accelerator_file(*path);
}

void GlobalShortcutService::save(std::string_view file, const std::string& accel) const {
  auto path = pref_path(file);
  // Without a known directory nothing is written, and the setter that called still returns
  // success.
  if (!path) return;
  std::error_code ec;
  // The directory may not exist yet on a first run, and opening the file wouldn't create it.
  fs::create_directories(path->parent_path(), ec);
  json::object o;
  o["accelerator"] = accel;
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  out << json::serialize(o);
}

void GlobalShortcutService::register_at_startup() {
  register_one(
      facility_, load(kQuickChatFile).value_or(std::string(kDefaultQuickChatShortcut)),
      {"Bad shortcut spec", "Global shortcut registered", "Failed to register global shortcut"});
  std::string dictation = load(kDictationFile).value_or(std::string(kDefaultDictationShortcut));
  // Stored before registering, so that `handle` can already recognise the shortcut when its first
  // press arrives.
  set_current_dictation_accel(dictation);
  register_one(facility_, dictation,
               {"Bad dictation shortcut spec", "Dictation shortcut registered",
                "Failed to register dictation shortcut"});
  std::string docs = load(kDocsSearchFile).value_or(std::string(kDefaultDocsSearchShortcut));
  set_current_docs_search_accel(docs);
  register_one(facility_, docs,
               {"Bad docs-search shortcut spec", "Docs-search shortcut registered",
                "Failed to register docs-search shortcut"});
}

void GlobalShortcutService::handle(fw::AppHandle& app, const fw::Shortcut& shortcut,
                                   fw::KeyState state) {
  // A key press also brings a release event; acting on both would toggle twice.
  if (state != fw::KeyState::kPressed) return;
  // Both texts are parsed anew for each press, so a change made by a setter counts at once. Text
  // that doesn't parse matches nothing.
  auto dictation = fw::parse_accelerator(current_dictation_accel());
  auto docs = fw::parse_accelerator(current_docs_search_accel());
  // Dictation is tested first and therefore wins if two actions share an accelerator. Quick chat
  // is the last branch because its shortcut isn't kept in memory for comparison.
  if (dictation && *dictation == shortcut) {
    (void)app.emit("halvo-phone:toggle-dictation", nullptr);
  } else if (docs && *docs == shortcut) {
    show_main(app);
    (void)app.emit("halvo-phone:open-docs-search", nullptr);
  } else {
    toggle_quick_chat(app);
  }
}

std::string GlobalShortcutService::get_global_shortcut() {
  return load(kQuickChatFile).value_or(std::string(kDefaultQuickChatShortcut));
}
std::string GlobalShortcutService::get_dictation_shortcut() {
  return load(kDictationFile).value_or(std::string(kDefaultDictationShortcut));
}
std::string GlobalShortcutService::get_docs_search_shortcut() {
  return load(kDocsSearchFile).value_or(std::string(kDefaultDocsSearchShortcut));
}

fw::Status GlobalShortcutService::set_global_shortcut(fw::AppHandle&, const std::string& accel) {
  // Parsing comes before any change, so invalid text leaves the registered shortcuts and the file
  // as they were.
  auto parsed = parse_shortcut(accel);
  if (!parsed) return fw::make_error(parsed.error());
  (void)facility_.unregister_all();
  if (auto r = facility_.register_shortcut(*parsed); !r) {
    return fw::make_error("Failed to register shortcut: " + r.error());
  }
  // `unregister_all` above also removed the dictation and docs-search shortcuts, so both are
  // registered again here. Their results are ignored, because this call reports only on quick
  // chat.
  for (const std::string& other : {current_dictation_accel(), current_docs_search_accel()}) {
    if (auto s = fw::parse_accelerator(other)) (void)facility_.register_shortcut(*s);
  }
  save(kQuickChatFile, accel);
  return fw::ok_status();
}

fw::Status GlobalShortcutService::set_dictation_shortcut(fw::AppHandle&, const std::string& accel) {
  auto parsed = parse_shortcut(accel);
  if (!parsed) return fw::make_error(parsed.error());
  // The old shortcut is known only through the current text, so it must be released before that
  // text is replaced below.
  if (auto old = fw::parse_accelerator(current_dictation_accel())) (void)facility_.unregister(*old);
  if (auto r = facility_.register_shortcut(*parsed); !r) {
    return fw::make_error("Failed to register dictation shortcut: " + r.error());
  }
  // Reached only after registration succeeded, so neither the variable nor the file takes a text
  // that the facility refused.
  set_current_dictation_accel(accel);
  save(kDictationFile, accel);
  return fw::ok_status();
}

fw::Status GlobalShortcutService::set_docs_search_shortcut(fw::AppHandle&,
                                                           const std::string& accel) {
  auto parsed = parse_shortcut(accel);
  if (!parsed) return fw::make_error(parsed.error());
  // Only the old docs-search shortcut is released, so unlike `set_global_shortcut` this needn't
  // restore the others.
  if (auto old = fw::parse_accelerator(current_docs_search_accel())) {
    (void)facility_.unregister(*old);
  }
  if (auto r = facility_.register_shortcut(*parsed); !r) {
    return fw::make_error("Failed to register docs-search shortcut: " + r.error());
  }
  // Updates the text `handle` compares with; without this, a press of the new shortcut would open
  // quick chat.
  set_current_docs_search_accel(accel);
  save(kDocsSearchFile, accel);
  return fw::ok_status();
}

}  // namespace halvo::shell

namespace halvo::shell {

namespace {

// The facility and the service live as long as the process.
std::unique_ptr<fw::GlobalShortcuts> g_facility;
// Not the owner: it points at the service whose ownership goes to `set_shortcut_service`, and
// gives the key callback a way to reach it.
GlobalShortcutService* g_service = nullptr;

}  // namespace

void register_global_shortcuts_hook(fw::AppHandle& app) {
  fw::AppHandle* handle = &app;
  // The facility comes first because the service keeps a reference to it. Its callback therefore
  // exists before the service does, hence the null test. It also keeps the address of `app`, which
  // must outlive the facility.
  g_facility = fw::make_x11_shortcuts([handle](const fw::Shortcut& s, fw::KeyState state) {
    if (g_service) g_service->handle(*handle, s, state);
  });
  std::optional<fs::path> dir;
  if (auto d = app.app_data_dir()) dir = *d;
  auto service = std::make_unique<GlobalShortcutService>(*g_facility, dir);
  // Set before registration so that an early press finds the service. Moving the unique_ptr
  // afterwards leaves the object where it is, so the pointer stays valid.
  g_service = service.get();
  service->register_at_startup();
  set_shortcut_service(std::move(service));
}

}  // namespace halvo::shell
