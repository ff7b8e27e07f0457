// What the shell sees of the running application: windows by label, events, exit and
// restart, directories, the configuration and the asynchronous runtime. The GTK
// application implements it; tests use a fake.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/result.h"

namespace halvo::fw {

// A monitor's full rectangle in physical pixels and its scale factor.
struct Monitor {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  double scale = 1.0;
};

struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
};

struct PhysicalPosition {
  int32_t x = 0;
  int32_t y = 0;
};

struct CursorPosition {
  double x = 0;
  double y = 0;
};

// The application configuration of the generated context.
struct AppConfig {
  std::string identifier;
  std::string product_name;
  std::string version;
};

// One window of the program. Every operation is performed on the event-loop thread.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual Status unminimize() = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_focused() = 0;
  virtual Result<PhysicalSize> outer_size() = 0;
  virtual std::optional<Monitor> current_monitor() = 0;
  virtual std::optional<Monitor> primary_monitor() = 0;
  virtual Result<std::vector<Monitor>> available_monitors() = 0;
  virtual Result<CursorPosition> cursor_position() = 0;
  virtual Status set_outer_position(PhysicalPosition position) = 0;
  // Logical pixels.
  virtual Status set_inner_size(double width, double height) = 0;
  virtual Status set_visible_on_all_workspaces(bool on) = 0;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // nullptr when no window carries the label.
  virtual Window* get_window(std::string_view label) = 0;
  // Events may be emitted from any thread.
  virtual Status emit(std::string_view event, const boost::json::value& payload) = 0;
  virtual Status emit_to(std::string_view label, std::string_view event,
                         const boost::json::value& payload) = 0;
  // Ends the event loop; the exit handler then runs and the process ends with `code`.
  virtual void exit(int code) = 0;
  // Replaces this process with a fresh start of the program, same arguments. Returns only
  // when that fails.
  virtual Status restart() = 0;
  virtual const AppConfig& config() const = 0;
  virtual Result<std::filesystem::path> resource_dir() const = 0;
  virtual Result<std::filesystem::path> app_data_dir() const = 0;
  // Runs `task` on the asynchronous runtime's worker threads.
  virtual void spawn_task(std::function<void()> task) = 0;
};

}  // namespace halvo::fw
