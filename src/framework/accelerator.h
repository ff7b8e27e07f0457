// Accelerator texts of the global shortcuts: modifier names and one key name joined by "+",
// as in "CmdOrCtrl+Shift+KeyJ" or "CommandOrControl+Alt+Space". Names compare without regard to
// case and may carry spaces around them. On this platform "CmdOrCtrl" and its spellings mean
// the Control key and "Super" (also "Cmd", "Command", "Meta") the logo key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "framework/result.h"

namespace halvo::fw {

enum Modifier : uint32_t {
  kModShift = 1u << 0,
  kModControl = 1u << 1,
  kModAlt = 1u << 2,
  kModSuper = 1u << 3,
};

struct Shortcut {
  uint32_t modifiers = 0;
  // The key's code name ("KeyJ", "Digit4", "Space", "F5", "ArrowUp", ...).
  std::string key;
  // The X keysym that produces the key without modifiers.
  uint32_t keysym = 0;

  bool operator==(const Shortcut& o) const { return modifiers == o.modifiers && key == o.key; }
  bool operator!=(const Shortcut& o) const { return !(*this == o); }
};

// The error is the reason alone, without the accelerator.
Result<Shortcut> parse_accelerator(std::string_view text);

// The canonical text of a shortcut: "Control+Shift+KeyJ".
std::string to_string(const Shortcut& s);

}  // namespace halvo::fw
