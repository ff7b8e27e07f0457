// The shell's desktop integrations as its frame sees them: global shortcuts, the tray, deep
// links and the single-instance hand-over. Each is a named hook the shell calls at its place;
// shortcuts.cpp, tray/tray.cpp and deep_links.cpp hold them. The hooks run on the event-loop
// thread; the values below say who else may touch them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/app_handle.h"
#include "framework/result.h"

namespace halvo::shell {

// Rectangle of the tray icon in physical pixels.
struct TrayRect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The last known place of the tray icon; the tray keeps it up to date. Any thread, under its
// mutex.
struct TrayAnchor {
  std::mutex mutex;
  std::optional<TrayRect> value;
};
inline TrayAnchor TRAY_ANCHOR_PHYS;

// Re-reads the tray icon's place when the tray can; nothing while there is no tray. Set once by
// the tray's set-up, before the windows' pages can call; called on the event-loop thread.
inline std::function<std::optional<TrayRect>(fw::AppHandle&)> fresh_anchor_hook;
std::optional<TrayRect> fresh_anchor(fw::AppHandle& app);

// Setup steps 7 to 9; on a display without key grabs the shortcuts stay unregistered and
// without a tray host the icon is not shown, and start-up goes on.
void register_global_shortcuts_hook(fw::AppHandle& app);
fw::Status init_tray_hook(fw::AppHandle& app);
void register_deep_link_listener_hook(fw::AppHandle& app);
// Second launches hand their arguments here.
void single_instance_hook(fw::AppHandle& app, const std::vector<std::string>& args,
                          const std::string& cwd);

// The six shortcut commands.
class ShortcutService {
 public:
  virtual ~ShortcutService() = default;
  virtual std::string get_global_shortcut() = 0;
  virtual fw::Status set_global_shortcut(fw::AppHandle& app, const std::string& accelerator) = 0;
  virtual std::string get_dictation_shortcut() = 0;
  virtual fw::Status set_dictation_shortcut(fw::AppHandle& app, const std::string& accelerator) = 0;
  virtual std::string get_docs_search_shortcut() = 0;
  virtual fw::Status set_docs_search_shortcut(fw::AppHandle& app,
                                              const std::string& accelerator) = 0;
};

inline constexpr std::string_view kDefaultQuickChatShortcut = "CmdOrCtrl+Shift+KeyJ";
inline constexpr std::string_view kDefaultDictationShortcut = "CmdOrCtrl+Shift+KeyM";
inline constexpr std::string_view kDefaultDocsSearchShortcut = "CommandOrControl+Alt+Space";

// Reads the `accelerator` of a preference file in the app data directory; nothing when the
// directory is unknown or the file is missing, unreadable, not JSON or without a text value.
std::optional<std::string> load_saved_accelerator(std::string_view file_name);
std::optional<std::string> load_accelerator_file(const std::filesystem::path& path);

// Getters answer the saved preferences; setters fail. In place until the shortcuts are
// registered at start-up, and in tests.
class UnavailableShortcutService final : public ShortcutService {
 public:
  std::string get_global_shortcut() override;
  fw::Status set_global_shortcut(fw::AppHandle&, const std::string&) override;
  std::string get_dictation_shortcut() override;
  fw::Status set_dictation_shortcut(fw::AppHandle&, const std::string&) override;
  std::string get_docs_search_shortcut() override;
  fw::Status set_docs_search_shortcut(fw::AppHandle&, const std::string&) override;
};

// The process-wide service; the commands call it from the event-loop thread and the bridge's
// tasks. The service handed out stays alive while the caller holds it, even across a replacement.
std::shared_ptr<ShortcutService> shortcut_service();
void set_shortcut_service(std::unique_ptr<ShortcutService> service);

}  // namespace halvo::shell
