// Helpers of the shell's unit tests: a fake application, with the shared temporary folders and
// files of common/testing.
#pragma once


#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/app_handle.h"
#include "testing/temp_dir.h"

namespace halvo::shell::testing {

namespace fs = std::filesystem;

using halvo::testing::mode_of;
using halvo::testing::read_file;
using halvo::testing::TempDir;
using halvo::testing::write_file;

// A window without a screen: commands that change it are logged by name in `ops` and succeed,
// while queries answer from fields the test sets and leave no entry. An empty optional for size,
// monitor list or cursor makes that query fail, so tests can reach the error paths.
struct FakeWindow : fw::Window {
  explicit FakeWindow(std::string l) : label_(std::move(l)) {}
  const std::string& label() const override { return label_; }
  fw::Status unminimize() override { return record("unminimize"); }
  fw::Status show() override {
    visible = true;
    return record("show");
  }
  fw::Status hide() override {
    visible = false;
    return record("hide");
  }
  fw::Status set_focus() override {
    focused = true;
    return record("focus");
  }
  fw::Result<bool> is_visible() override { return visible; }
  fw::Result<bool> is_focused() override { return focused; }
  fw::Result<fw::PhysicalSize> outer_size() override {
    if (!size) return fw::make_error("no size");
    return *size;
  }
  // No monitor is a valid answer here and not an error, unlike the monitor list below.
  std::optional<fw::Monitor> current_monitor() override { return current; }
  std::optional<fw::Monitor> primary_monitor() override { return primary; }
  fw::Result<std::vector<fw::Monitor>> available_monitors() override {
    // Unset means the query fails; a set but empty list means it succeeds and finds no monitors.
    if (!monitors) return fw::make_error("no monitors");
    return *monitors;
  }
  fw::Result<fw::CursorPosition> cursor_position() override {
    if (!cursor) return fw::make_error("no cursor");
    return *cursor;
  }
  fw::Status set_outer_position(fw::PhysicalPosition p) override {
    position = p;
    return record("move");
  }
  fw::Status set_inner_size(double w, double h) override {
    inner = {w, h};
    return record("resize");
  }
  // The flag is dropped, so `ops` shows that the call was made but not whether it switched the
  // state on or off.
  fw::Status set_visible_on_all_workspaces(bool) override { return record("sticky"); }

  // Keeps the order of calls, so a test can check that, for example, "show" comes before "focus".
  fw::Status record(std::string op) {
    ops.push_back(std::move(op));
    return fw::ok_status();
  }

  std::string label_;
  bool visible = false;
  bool focused = false;
  std::optional<fw::PhysicalSize> size;
  std::optional<fw::Monitor> current;
  std::optional<fw::Monitor> primary;
  std::optional<std::vector<fw::Monitor>> monitors;
  std::optional<fw::CursorPosition> cursor;
  std::optional<fw::PhysicalPosition> position;
  std::optional<std::pair<double, double>> inner;
  std::vector<std::string> ops;
};

// An application that runs no event loop and keeps what it was asked to do in public fields.
struct FakeApp : fw::AppHandle {
  FakeApp() { config_ = {"com.halvo.phone", "Halvo Zadaz", "2.1.5"}; }
  FakeWindow& add(std::string label) {
    // Adding a label again destroys the earlier window, and references to it with it.
    windows[label] = std::make_unique<FakeWindow>(label);
    return *windows[label];
  }
  fw::Window* get_window(std::string_view label) override {
    // The map compares std::string keys, so the view must become a string for the lookup.
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second.get();
  }
  fw::Status emit(std::string_view event, const boost::json::value& payload) override {
    // "*" stands for all windows: the event "backend-restarted" with a null payload is kept as
    // "*:backend-restarted:null". emit_to() puts the window's label there instead.
    events.push_back("*:" + std::string(event) + ":" + boost::json::serialize(payload));
    return fw::ok_status();
  }
  fw::Status emit_to(std::string_view label, std::string_view event,
                     const boost::json::value& payload) override {
    events.push_back(std::string(label) + ":" + std::string(event) + ":" +
                     boost::json::serialize(payload));
    return fw::ok_status();
  }
  // Returns to the caller, unlike a real exit, so the code after the call still runs in a test.
  void exit(int code) override { exit_code = code; }
  fw::Status restart() override {
    ++restarts;
    return fw::ok_status();
  }
  const fw::AppConfig& config() const override { return config_; }
  // Succeeds with a path that is not expected to exist, so searches below it find nothing.
  fw::Result<fs::path> resource_dir() const override { return fs::path("/nonexistent"); }
  fw::Result<fs::path> app_data_dir() const override {
    if (!data_dir) return fw::make_error("no home");
    return *data_dir;
  }
  // Runs the task before returning, so its effects can be checked at once. A lock the caller holds
  // is still held while the task runs.
  void spawn_task(std::function<void()> task) override { task(); }

  fw::AppConfig config_;
  std::map<std::string, std::unique_ptr<FakeWindow>> windows;
  std::vector<std::string> events;
  // Empty until exit() is called, which tells "not called" from exit code 0.
  std::optional<int> exit_code;
  int restarts = 0;
  std::optional<fs::path> data_dir;
};

}  // namespace halvo::shell::testing
