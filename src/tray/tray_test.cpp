/*
 * Checks the tray code against a fake app whose windows record the operations done on them: the
 * pixel conversion, the source of the scale, the filtering of clicks and the menu ids. The click
 * test runs on into show_chat_cards, so it also covers the way from a stored anchor to a card's
 * position. The anchor is global state, so that test clears it before and after.
 */
#include "tray/tray.h"

#include <gtest/gtest.h>

#include "test_support.h"
#include "windows.h"

namespace halvo::shell {
namespace {

using testing::FakeApp;

void clear_anchor() {
  std::lock_guard lock(TRAY_ANCHOR_PHYS.mutex);
  TRAY_ANCHOR_PHYS.value.reset();
}

std::optional<TrayRect> anchor() {
  std::lock_guard lock(TRAY_ANCHOR_PHYS.mutex);
  return TRAY_ANCHOR_PHYS.value;
}

TEST(Tray, LogicalRectanglesAreScaledAndRoundedHalfAwayFromZero) {
  // 10.2 * 1.5 = 15.3 gives 15, 20.5 * 1.5 = 30.75 gives 31, and 22 * 1.5 is exactly 33.
  TrayRect r = to_physical({10.2, 20.5, false, 22, 22, false}, 1.5);
  EXPECT_EQ(r.x, 15);
  EXPECT_EQ(r.y, 31);
  EXPECT_EQ(r.width, 33u);
  EXPECT_EQ(r.height, 33u);
  // Both halves are physical, so the scale of 2.0 must have no effect; the size is still rounded,
  // 24.5 up to 25.
  TrayRect p = to_physical({-7.5, 3, true, 24.4, 24.5, true}, 2.0);
  EXPECT_EQ(p.x, -7);  // a physical position is taken as it is
  EXPECT_EQ(p.width, 24u);
  EXPECT_EQ(p.height, 25u);
  // Out-of-range values stop at the limits of the target type, and a negative size becomes 0.
  TrayRect n = to_physical({-2.5, 1e12, false, -4, 1e12, false}, 1.0);
  EXPECT_EQ(n.x, -3);
  EXPECT_EQ(n.y, 2147483647);
  EXPECT_EQ(n.width, 0u);
  EXPECT_EQ(n.height, 4294967295u);
}

TEST(Tray, ScaleComesFromTheMainWindowsMonitors) {
  FakeApp app;
  EXPECT_EQ(main_window_scale(app), 1.0);
  auto& main = app.add("main");
  // The window exists but has no monitor yet, so the fallback still applies.
  EXPECT_EQ(main_window_scale(app), 1.0);
  main.primary = fw::Monitor{0, 0, 100, 100, 2.0};
  EXPECT_EQ(main_window_scale(app), 2.0);
  main.current = fw::Monitor{0, 0, 100, 100, 1.5};
  EXPECT_EQ(main_window_scale(app), 1.5);
}

TEST(Tray, OnlyALeftReleaseStoresTheAnchorAndShowsTheMainWindow) {
  FakeApp app;
  auto& main = app.add("main");
  main.current = fw::Monitor{0, 0, 1000, 800, 1.5};
  clear_anchor();
  fw::TrayRectangle rect{400.2, 20.5, false, 22, 22, false};
  using K = fw::TrayEventKind;
  using B = fw::TrayButton;
  using S = fw::TrayButtonState;
  // Each of these differs from a left click's release in kind, button or state, and must leave
  // both the anchor and the window alone.
  for (auto [kind, button, state] :
       {std::tuple{K::kClick, B::kRight, S::kUp}, std::tuple{K::kClick, B::kLeft, S::kDown},
        std::tuple{K::kDoubleClick, B::kLeft, S::kDown}, std::tuple{K::kEnter, B::kLeft, S::kUp},
        std::tuple{K::kMove, B::kLeft, S::kUp}}) {
    handle_tray_event(app, fw::TrayEvent{kind, button, state, rect});
  }
  EXPECT_FALSE(anchor());
  EXPECT_TRUE(main.ops.empty());
  handle_tray_event(app, fw::TrayEvent{K::kClick, B::kLeft, S::kUp, rect});
  ASSERT_TRUE(anchor());
  // 400.2 * 1.5 = 600.3, rounded to 600.
  EXPECT_EQ(anchor()->x, 600);
  EXPECT_EQ(anchor()->y, 31);
  EXPECT_EQ(anchor()->width, 33u);
  EXPECT_EQ(main.ops, (std::vector<std::string>{"unminimize", "show", "focus"}));

  // A card shown afterwards is centred on the icon, below it (icon in the upper half).
  auto& cards = app.add("chat-cards");
  cards.current = main.current;
  cards.size = fw::PhysicalSize{300, 100};
  ASSERT_TRUE(show_chat_cards(app));
  ASSERT_TRUE(cards.position);
  // Half the icon's width is 16 in integer division, so x is 466. The gap of 6 below is 4 logical
  // pixels at scale 1.5.
  EXPECT_EQ(cards.position->x, 600 + 33 / 2 - 150);
  EXPECT_EQ(cards.position->y, 31 + 33 + 6);
  clear_anchor();
}

TEST(Tray, MenuItems) {
  FakeApp app;
  auto& main = app.add("main");
  handle_menu_event(app, "header");
  handle_menu_event(app, "unknown");
  EXPECT_TRUE(main.ops.empty());
  EXPECT_FALSE(app.exit_code);
  handle_menu_event(app, "open-main");
  EXPECT_EQ(main.ops, (std::vector<std::string>{"unminimize", "show", "focus"}));
  handle_menu_event(app, "quit");
  EXPECT_EQ(app.exit_code, 0);
  FakeApp empty;
  handle_menu_event(empty, "open-main");  // no main window: nothing
}

}  // namespace
}  // namespace halvo::shell
