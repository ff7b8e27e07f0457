/*
 * Translates between accelerator text such as "Ctrl+Shift+J" and a Shortcut made of modifier bits,
 * a key name and an X11 keysym. Parsing splits the text at '+', tries each name as a modifier
 * first and then as a key, and stops at the first error. Writing puts the modifiers in a fixed
 * order, so different spellings of one shortcut end up as the same text.
 */
#include "framework/accelerator.h"

#include <X11/keysym.h>

#include <array>
#include <utility>
#include <vector>
#include "text/text.h"

namespace halvo::fw {

namespace {

// Expects a lower-case name. Several names share a bit: "cmdorctrl" means Control here, while
// "cmd" alone means Super. No match is not an error yet, as the caller goes on to try the name as
// a key.
std::optional<uint32_t> modifier_named(const std::string& n) {
  static const std::vector<std::pair<std::string_view, uint32_t>> names = {
      {"shift", kModShift},
      {"ctrl", kModControl},
      {"control", kModControl},
      {"cmdorctrl", kModControl},
      {"cmdorcontrol", kModControl},
      {"commandorctrl", kModControl},
      {"commandorcontrol", kModControl},
      {"alt", kModAlt},
      {"option", kModAlt},
      {"super", kModSuper},
      {"meta", kModSuper},
      {"cmd", kModSuper},
      {"command", kModSuper},
  };
  for (const auto& [name, mod] : names) {
    if (n == name) return mod;
  }
  return std::nullopt;
}

// `code` is the spelling that ends up in the shortcut and is matched without regard to case. The
// aliases are compared with lowered input, so they must be written in lower case.
struct NamedKey {
  std::string_view code;
  uint32_t keysym;
  std::array<std::string_view, 2> aliases;
};

const std::vector<NamedKey>& named_keys() {
  static const std::vector<NamedKey> keys = {
      {"Space", XK_space, {}},
      {"Enter", XK_Return, {"return"}},
      {"Tab", XK_Tab, {}},
      {"Escape", XK_Escape, {"esc"}},
      {"Backspace", XK_BackSpace, {}},
      {"Delete", XK_Delete, {"del"}},
      {"Insert", XK_Insert, {}},
      {"Home", XK_Home, {}},
      {"End", XK_End, {}},
      {"PageUp", XK_Page_Up, {}},
      {"PageDown", XK_Page_Down, {}},
      {"ArrowUp", XK_Up, {"up"}},
      {"ArrowDown", XK_Down, {"down"}},
      {"ArrowLeft", XK_Left, {"left"}},
      {"ArrowRight", XK_Right, {"right"}},
      {"Comma", XK_comma, {","}},
      {"Period", XK_period, {"."}},
      {"Slash", XK_slash, {"/"}},
      {"Backslash", XK_backslash, {"\\"}},
      {"Semicolon", XK_semicolon, {";"}},
      {"Quote", XK_apostrophe, {"'"}},
      {"Backquote", XK_grave, {"`"}},
      {"BracketLeft", XK_bracketleft, {"["}},
      {"BracketRight", XK_bracketright, {"]"}},
      {"Minus", XK_minus, {"-"}},
      {"Equal", XK_equal, {"="}},
      {"PrintScreen", XK_Print, {}},
      {"ScrollLock", XK_Scroll_Lock, {}},
      {"Pause", XK_Pause, {}},
      {"NumpadAdd", XK_KP_Add, {}},
      {"NumpadSubtract", XK_KP_Subtract, {}},
      {"NumpadMultiply", XK_KP_Multiply, {}},
      {"NumpadDivide", XK_KP_Divide, {}},
      {"NumpadDecimal", XK_KP_Decimal, {}},
      {"NumpadEnter", XK_KP_Enter, {}},
  };
  return keys;
}

// "KeyJ"/"J", "Digit4"/"4", "Numpad4", "F1".."F24" and the named keys.
std::optional<std::pair<std::string, uint32_t>> key_named(std::string_view token) {
  std::string n = text::ascii_lower(token);
  auto letter = [](char c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  // Short forms are expanded first, so "j" and "KeyJ" share the branch below and give the same
  // result.
  if (n.size() == 1 && letter(n[0])) n = "key" + n;
  if (n.size() == 1 && digit(n[0])) n = "digit" + n;
  if (n.size() == 4 && n.compare(0, 3, "key") == 0 && letter(n[3])) {
    char c = n[3];
    // For "keyj" the offset is 'j' - 'a' = 9, which gives "KeyJ" and XK_a + 9, the keysym of the
    // lower-case letter.
    return std::pair{std::string("Key") + static_cast<char>(c - 'a' + 'A'),
                     static_cast<uint32_t>(XK_a + (c - 'a'))};
  }
  if (n.size() == 6 && n.compare(0, 5, "digit") == 0 && digit(n[5])) {
    return std::pair{"Digit" + n.substr(5), static_cast<uint32_t>(XK_0 + (n[5] - '0'))};
  }
  if (n.size() == 7 && n.compare(0, 6, "numpad") == 0 && digit(n[6])) {
    return std::pair{"Numpad" + n.substr(6), static_cast<uint32_t>(XK_KP_0 + (n[6] - '0'))};
  }
  // The digit tests leave stoi one or two digits without a leading zero, so it cannot throw. "f12"
  // gives XK_F1 + 11; "f05" does not enter the branch, and "f25" enters it but is refused by the
  // range.
  if (n.size() >= 2 && n.size() <= 3 && n[0] == 'f' && digit(n[1]) && n[1] != '0' &&
      (n.size() == 2 || digit(n[2]))) {
    int f = std::stoi(n.substr(1));
    if (f >= 1 && f <= 24) return std::pair{"F" + std::to_string(f), XK_F1 + (f - 1)};
    return std::nullopt;
  }
  for (const auto& k : named_keys()) {
    // Unused alias slots are empty views and are skipped, so they cannot match anything.
    if (n == text::ascii_lower(k.code) || (!k.aliases[0].empty() && n == k.aliases[0]) ||
        (!k.aliases[1].empty() && n == k.aliases[1])) {
      return std::pair{std::string(k.code), k.keysym};
    }
  }
  return std::nullopt;
}

}  // namespace

// Accepts any number of distinct modifiers followed by exactly one key. "Ctrl + Shift + j" sets
// the Control and Shift bits, then the key "KeyJ" with its keysym; blanks around names are
// ignored.
Result<Shortcut> parse_accelerator(std::string_view text) {
  if (halvo::text::trim(text, halvo::text::kBlanks).empty())
    return make_error("the accelerator is empty");
  Shortcut s;
  bool have_key = false;
  size_t start = 0;
  while (true) {
    size_t plus = text.find('+', start);
    std::string_view raw =
        text.substr(start, plus == std::string_view::npos ? text.size() - start : plus - start);
    std::string_view token = halvo::text::trim(raw, halvo::text::kBlanks);
    // A lone "+" names no key here; "Equal"/"NumpadAdd" do.
    if (token.empty()) return make_error("an empty name between the '+' separators");
    // Once a key is set, any further name is refused, be it a second key or a modifier as in
    // "J+Ctrl".
    if (have_key)
      return make_error("the key must come last, found '" + std::string(token) + "' after '" +
                        s.key + "'");
    if (auto mod = modifier_named(text::ascii_lower(token))) {
      // Compares bits, not spellings, so "Ctrl+Control" counts as a repeat.
      if (s.modifiers & *mod) {
        return make_error("the modifier '" + std::string(token) + "' is given twice");
      }
      s.modifiers |= *mod;
    } else if (auto key = key_named(token)) {
      s.key = key->first;
      s.keysym = key->second;
      have_key = true;
    } else {
      return make_error("unknown key or modifier '" + std::string(token) + "'");
    }
    if (plus == std::string_view::npos) break;
    // After a trailing '+', as in "Ctrl+", start equals the text's size. substr allows that and
    // returns an empty name, which the next round refuses.
    start = plus + 1;
  }
  // Reached by text such as "Ctrl+Shift", where every name was a modifier.
  if (!have_key) return make_error("no key after the modifiers");
  return s;
}

// The modifier order does not depend on the input: "shift+ctrl+j" comes out as
// "Control+Shift+KeyJ". parse_accelerator reads that text back to the same shortcut.
std::string to_string(const Shortcut& s) {
  std::string out;
  auto add = [&out](std::string_view part) {
    if (!out.empty()) out += '+';
    out += part;
  };
  if (s.modifiers & kModControl) add("Control");
  if (s.modifiers & kModAlt) add("Alt");
  if (s.modifiers & kModShift) add("Shift");
  if (s.modifiers & kModSuper) add("Super");
  add(s.key);
  return out;
}

}  // namespace halvo::fw
