/*
 * Checks parse_accelerator against a table of accepted and refused texts, then the equality and
 * canonical text of parsed shortcuts, and last the registration of a shortcut without an X11
 * display. Each table row drives one parse, and its key field decides whether the result or the
 * refusal's reason is compared.
 */
#include "framework/accelerator.h"
#include "framework/global_shortcut.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

namespace halvo::fw {
namespace {

// Rows with a key are compared on modifiers, key and keysym; rows with a null key are compared on
// the reason alone, so their other values are not read.
struct Case {
  const char* text;
  uint32_t modifiers;  // of a valid accelerator
  const char* key;     // nullptr: the text is refused
  uint32_t keysym = 0;
  const char* error = "";  // part of the refusal's reason
};

TEST(Accelerator, TableOfValidAndInvalidTexts) {
  // The bits combine by OR, so the order of the names is lost: C | S is 2 | 1 = 3 for either
  // order.
  const uint32_t C = kModControl, S = kModShift, A = kModAlt, W = kModSuper;
  const Case cases[] = {
      // the three defaults
      {"CmdOrCtrl+Shift+KeyJ", C | S, "KeyJ", XK_j},
      {"CmdOrCtrl+Shift+KeyM", C | S, "KeyM", XK_m},
      {"CommandOrControl+Alt+Space", C | A, "Space", XK_space},
      // spellings, case and spaces
      {"ctrl+shift+j", C | S, "KeyJ", XK_j},
      {" Control + Alt + Delete ", C | A, "Delete", XK_Delete},
      {"Shift+Alt+Ctrl+Super+KeyZ", C | S | A | W, "KeyZ", XK_z},
      {"Cmd+Option+Digit4", W | A, "Digit4", XK_4},
      {"Meta+4", W, "Digit4", XK_4},
      {"CommandOrCtrl+F12", C, "F12", XK_F12},
      {"CmdOrControl+F24", C, "F24", XK_F24},
      {"Alt+ArrowUp", A, "ArrowUp", XK_Up},
      {"Alt+Up", A, "ArrowUp", XK_Up},
      {"Ctrl+Esc", C, "Escape", XK_Escape},
      {"Ctrl+,", C, "Comma", XK_comma},
      {"Ctrl+Numpad7", C, "Numpad7", XK_KP_7},
      {"F5", 0, "F5", XK_F5},
      // refused
      {"", 0, nullptr, 0, "empty"},
      {"   ", 0, nullptr, 0, "empty"},
      {"Ctrl+Shift", 0, nullptr, 0, "no key"},
      {"Ctrl+", 0, nullptr, 0, "empty name"},
      {"+KeyJ", 0, nullptr, 0, "empty name"},
      {"Ctrl++", 0, nullptr, 0, "empty name"},
      {"Ctrl+KeyJ+KeyK", 0, nullptr, 0, "must come last"},
      {"KeyJ+Ctrl", 0, nullptr, 0, "must come last"},
      {"Ctrl+Ctrl+KeyJ", 0, nullptr, 0, "twice"},
      {"CmdOrCtrl+Control+KeyJ", 0, nullptr, 0, "twice"},
      {"Ctrl+Hyper+KeyJ", 0, nullptr, 0, "unknown key or modifier 'Hyper'"},
      {"Ctrl+KeyJJ", 0, nullptr, 0, "unknown"},
      {"Ctrl+F0", 0, nullptr, 0, "unknown"},
      {"Ctrl+F25", 0, nullptr, 0, "unknown"},
      {"Ctrl+Digit10", 0, nullptr, 0, "unknown"},
      {"Ctrl-Shift-KeyJ", 0, nullptr, 0, "unknown"},
      {"Ctrl+Ä", 0, nullptr, 0, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_accelerator(c.text);
    if (!c.key) {
      ASSERT_FALSE(r);
      // Only a fragment is searched for, so the wording around it may change freely.
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->modifiers, c.modifiers);
    EXPECT_EQ(r->key, c.key);
    EXPECT_EQ(r->keysym, c.keysym);
  }
}

TEST(Accelerator, SpellingsOfOneShortcutAreEqual) {
  auto a = parse_accelerator("CmdOrCtrl+Shift+KeyJ");
  auto b = parse_accelerator("shift+control+j");
  auto c = parse_accelerator("CmdOrCtrl+Shift+KeyK");
  auto d = parse_accelerator("CmdOrCtrl+KeyJ");
  // All four must have parsed before the lines below dereference them.
  ASSERT_TRUE(a && b && c && d);
  // Equality looks at modifiers and key and leaves the keysym out.
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  EXPECT_NE(*a, *d);
  EXPECT_EQ(to_string(*b), "Control+Shift+KeyJ");
  // The canonical text must parse back to an equal shortcut.
  EXPECT_EQ(*parse_accelerator(to_string(*a)), *a);
}

}  // namespace
}  // namespace halvo::fw

namespace halvo::fw {
namespace {

TEST(GlobalShortcuts, WithoutAnX11DisplayRegistrationFailsWithTheReason) {
  // No display is open in the unit tests, as on a Wayland session.
  auto shortcuts = make_x11_shortcuts({});
  // Dereferenced without a check because the table above already holds this text as valid.
  auto r = shortcuts->register_shortcut(*parse_accelerator("CmdOrCtrl+Shift+KeyJ"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("no global key grabs"), std::string::npos) << r.error();
  // With nothing registered, unregistering must still succeed.
  EXPECT_TRUE(shortcuts->unregister_all());
}

}  // namespace
}  // namespace halvo::fw
