// The three global shortcuts: quick chat, dictation and docs search. Registered at start-up from
// their preference files (or the defaults), changed by the setter commands, all handled by one
// handler.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "framework/app_handle.h"
#include "framework/global_shortcut.h"
#include "desktop_integrations.h"
#include "shell_state.h"

namespace halvo::shell {

// Any thread, under their mutexes.
inline Locked<std::string> CURRENT_DICTATION_SHORTCUT;
inline Locked<std::string> CURRENT_DOCS_SEARCH_SHORTCUT;

// The stored texts, or the defaults while they are empty.
std::string current_dictation_accel();
std::string current_docs_search_accel();
void set_current_dictation_accel(std::string accel);
void set_current_docs_search_accel(std::string accel);

// The accelerator as a shortcut, or "Invalid shortcut '{}': {}".
fw::Result<fw::Shortcut> parse_shortcut(const std::string& accel);

// The key grabs belong to the display connection: every member runs on the event-loop thread.
class GlobalShortcutService final : public ShortcutService {
 public:
  // `data_dir` is the app data directory known at start-up; when it is unknown the files are
  // looked for in the directory start-up records for the backend.
  GlobalShortcutService(fw::GlobalShortcuts& facility,
                        std::optional<std::filesystem::path> data_dir);

  // Start-up registration of the three shortcuts, with its lines on standard error.
  void register_at_startup();
  // The one handler of all three shortcuts.
  void handle(fw::AppHandle& app, const fw::Shortcut& shortcut, fw::KeyState state);

  std::string get_global_shortcut() override;
  fw::Status set_global_shortcut(fw::AppHandle& app, const std::string& accelerator) override;
  std::string get_dictation_shortcut() override;
  fw::Status set_dictation_shortcut(fw::AppHandle& app, const std::string& accelerator) override;
  std::string get_docs_search_shortcut() override;
  fw::Status set_docs_search_shortcut(fw::AppHandle& app, const std::string& accelerator) override;

 private:
  std::optional<std::filesystem::path> pref_path(std::string_view file) const;
  std::optional<std::string> load(std::string_view file) const;
  void save(std::string_view file, const std::string& accel) const;

  fw::GlobalShortcuts& facility_;
  std::optional<std::filesystem::path> data_dir_;
};

}  // namespace halvo::shell
