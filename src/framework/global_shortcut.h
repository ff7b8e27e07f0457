// System-wide keyboard shortcuts. The X11 implementation grabs each key on the root window
// (with and without Caps Lock and Num Lock) and reports presses and releases on the event loop;
// on a display without X11 key grabs every registration fails with the reason and the program
// goes on without shortcuts.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "framework/accelerator.h"
#include "framework/result.h"

namespace halvo::fw {

enum class KeyState { kPressed, kReleased };

class GlobalShortcuts {
 public:
  using Handler = std::function<void(const Shortcut&, KeyState)>;
  virtual ~GlobalShortcuts() = default;
  virtual Status register_shortcut(const Shortcut& s) = 0;
  virtual Status unregister(const Shortcut& s) = 0;
  virtual Status unregister_all() = 0;
};

// The facility of the running display; call on the event-loop thread after GTK is up. The
// handler runs on the event-loop thread.
std::unique_ptr<GlobalShortcuts> make_x11_shortcuts(GlobalShortcuts::Handler handler);

}  // namespace halvo::fw
