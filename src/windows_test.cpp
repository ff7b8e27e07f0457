/*
 * Pins the window list, the placement arithmetic, the payload decoding and the window commands to
 * exact values. The first tests pass literal input to free functions; the WindowCommands tests run
 * commands against a FakeApp. There a test adds just the windows it needs, sets the monitor or
 * size to be read, calls the command and compares the recorded operations, positions and event
 * strings. The tray anchor is a global outside the fake, so the fixture clears it first.
 */
#include "windows.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "test_support.h"

namespace halvo::shell {
namespace {

namespace json = boost::json;
using fw::Monitor;
using fw::PhysicalPosition;
using testing::FakeApp;

TEST(WindowSpecs, TheFourWindowsInOrder) {
  auto specs = window_specs();
  ASSERT_EQ(specs.size(), 4u);
  EXPECT_EQ(specs[0].label, "main");
  EXPECT_EQ(specs[0].url, "index.html");
  EXPECT_EQ(specs[0].title, "Halvo Zadaz") << "a window manager shows it";
  EXPECT_TRUE(specs[0].visible && specs[0].decorations && !specs[0].transparent);
  EXPECT_EQ(specs[0].init_scripts.size(), 1u);
  EXPECT_EQ(specs[1].label, "quick-chat");
  EXPECT_EQ(specs[1].url, "index.html#/quick");
  EXPECT_EQ(specs[1].title, "Halvo Zadaz Quick Chat");
  EXPECT_TRUE(specs[1].resizable);
  EXPECT_EQ(specs[2].label, "chat-cards");
  EXPECT_EQ(specs[2].url, "index.html#/cards");
  EXPECT_FALSE(specs[2].resizable);
  EXPECT_EQ(specs[3].label, "meeting-card");
  EXPECT_EQ(specs[3].url, "index.html#/meeting-card");
  EXPECT_FALSE(specs[3].min_size);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_FALSE(specs[i].visible || specs[i].decorations);
    EXPECT_TRUE(specs[i].transparent && specs[i].always_on_top && specs[i].skip_taskbar);
    EXPECT_TRUE(specs[i].init_scripts.empty());
  }
}

// x is the monitor's left edge plus half the spare width, y is 15 % of its height: 1920 + (2560 -
// 620) / 2 = 2890 and 1440 * 0.15 = 216. A monitor excludes its right edge, so a cursor at 4480 is
// on neither and the current monitor decides. A bar wider than its monitor is not clamped: (1920 -
// 2000) / 2 = -40.
TEST(QuickChatPlacement, MonitorUnderThePointer) {
  Monitor left{0, 0, 1920, 1080, 1};
  Monitor right{1920, 0, 2560, 1440, 1};
  std::vector<Monitor> both{left, right};
  fw::PhysicalSize bar{620, 64};
  struct Case {
    const char* why;
    std::optional<fw::CursorPosition> cursor;
    std::optional<Monitor> current;
    std::optional<Monitor> primary;
    fw::PhysicalSize size;
    std::optional<PhysicalPosition> want;
  };
  for (const Case& c : std::vector<Case>{
           {"secondary monitor", fw::CursorPosition{2000.7, 10}, left, left, bar,
            PhysicalPosition{1920 + (2560 - 620) / 2, 216}},
           {"right edge is outside", fw::CursorPosition{1920 + 2560, 10}, left, std::nullopt, bar,
            PhysicalPosition{650, 162}},
           {"no cursor: current", std::nullopt, right, left, bar, PhysicalPosition{2890, 216}},
           {"nothing current: primary", fw::CursorPosition{-5, -5}, std::nullopt, left, bar,
            PhysicalPosition{650, 162}},
           {"no monitor at all", fw::CursorPosition{-5, -5}, std::nullopt, std::nullopt, bar,
            std::nullopt},
           {"wider than the monitor", fw::CursorPosition{5, 5}, std::nullopt, std::nullopt,
            fw::PhysicalSize{2000, 64}, PhysicalPosition{-40, 162}},
       }) {
    auto got = quick_chat_position(c.cursor, both, c.current, c.primary, c.size);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.why;
    if (got) {
      EXPECT_EQ(got->x, c.want->x) << c.why;
      EXPECT_EQ(got->y, c.want->y) << c.why;
    }
  }
}

// The card is centred on the icon with a gap of 4, then kept on the monitor: 1812 - 170 = 1642 is
// cut to 1920 - 340 = 1580. The icon's middle picks the side; 528 + 12 = 540 is exactly half of
// 1080 and still counts as upper. Below the tall icon y would be 1044, so the bottom margin holds
// it at 996. For an oversized card the top left corner wins.
TEST(TrayPlacement, AboveBelowCornerAndClamps) {
  Monitor m{0, 0, 1920, 1080, 1};
  Monitor m2{0, 0, 3840, 2160, 2};
  struct Case {
    const char* why;
    Monitor monitor;
    std::optional<TrayRect> anchor;
    uint32_t w, h;
    PhysicalPosition want;
  };
  for (const Case& c : std::vector<Case>{
           {"icon in the lower half: above", m, TrayRect{1800, 1050, 24, 24}, 340, 72,
            PhysicalPosition{1580, 1050 - 72 - 4}},
           {"icon in the upper half: below", m, TrayRect{1000, 0, 24, 24}, 340, 72,
            PhysicalPosition{1012 - 170, 28}},
           {"icon exactly at the middle: below", m, TrayRect{500, 528, 24, 24}, 340, 72,
            PhysicalPosition{342, 556}},
           {"no icon: top right corner", m, std::nullopt, 340, 72,
            PhysicalPosition{1920 - 340 - 12, 32}},
           {"icon on another monitor", m, TrayRect{2000, 10, 24, 24}, 340, 72,
            PhysicalPosition{1568, 32}},
           {"pushed back flush to the right edge", m, TrayRect{1900, 0, 20, 20}, 340, 72,
            PhysicalPosition{1580, 24}},
           {"stops 12 above the bottom", m, TrayRect{0, 0, 24, 1040}, 340, 72,
            PhysicalPosition{0, 1080 - 72 - 12}},
           {"scale 2 margins", m2, std::nullopt, 680, 144, PhysicalPosition{3840 - 680 - 24, 64}},
           {"larger than the monitor", m, std::nullopt, 4000, 4000, PhysicalPosition{0, 0}},
       }) {
    PhysicalPosition got = tray_anchored_position(c.monitor, c.anchor, c.w, c.h);
    EXPECT_EQ(got.x, c.want.x) << c.why;
    EXPECT_EQ(got.y, c.want.y) << c.why;
  }
}

// The fraction is treated differently: saturate_i32 cuts it off (-2.7 gives -2), round_to_u32
// rounds it (2.5 gives 3). Out-of-range input ends at the nearest limit in both.
TEST(Rounding, SaturationAndHalfAwayFromZero) {
  EXPECT_EQ(saturate_i32(1e12), INT32_MAX);
  EXPECT_EQ(saturate_i32(-1e12), INT32_MIN);
  EXPECT_EQ(saturate_i32(std::nan("")), 0);
  EXPECT_EQ(saturate_i32(-2.7), -2);
  EXPECT_EQ(round_to_u32(2.5), 3u);
  EXPECT_EQ(round_to_u32(-3), 0u);
  EXPECT_EQ(round_to_u32(1e12), UINT32_MAX);
}

TEST(MeetingCardPayload, ObjectArrayAndErrors) {
  auto p = parse_meeting_card_payload(json::parse(R"({"recap_id":"r1","extra":1})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(json::serialize(to_json(*p)),
            R"({"recap_id":"r1","title":null,"starts_at_iso":null,"meeting_url":null})");
  auto a = parse_meeting_card_payload(json::parse(R"(["r2","T",null,"https://m"])"));
  ASSERT_TRUE(a);
  EXPECT_EQ(json::serialize(to_json(*a)),
            R"({"recap_id":"r2","title":"T","starts_at_iso":null,"meeting_url":"https://m"})");
  // These are all valid JSON, so the refusal comes from the payload decoder: recap_id missing,
  // recap_id not a string, an optional key with a wrong type, an array shorter than four, a bare
  // number.
  for (const char* bad : {R"({"title":"t"})", R"({"recap_id":1})", R"({"recap_id":"r","title":2})",
                          R"(["r"])", "3"}) {
    EXPECT_FALSE(parse_meeting_card_payload(json::parse(bad))) << bad;
  }
}

class WindowCommands : public ::testing::Test {
 protected:
  // The anchor outlives a test. One left behind by the meeting-card test would pull the chat cards
  // away from the corner that the resize test expects.
  void SetUp() override {
    std::lock_guard lock(TRAY_ANCHOR_PHYS.mutex);
    TRAY_ANCHOR_PHYS.value.reset();
  }
  FakeApp app;
};

TEST_F(WindowCommands, ShowMainWindowEventsInOrder) {
  auto& main = app.add("main");
  ASSERT_TRUE(show_main_window(app, std::string("conv-1")));
  EXPECT_EQ(main.ops, (std::vector<std::string>{"unminimize", "show", "focus"}));
  // An event is recorded as target, name and JSON payload, hence the quotes around the id. The
  // focus event precedes the closed one, and is left out when no id is given.
  EXPECT_EQ(app.events, (std::vector<std::string>{"*:halvo-phone:focus-conversation:\"conv-1\"",
                                                  "*:quick-chat:closed:null"}));
  app.events.clear();
  ASSERT_TRUE(show_main_window(app, std::nullopt));
  EXPECT_EQ(app.events, (std::vector<std::string>{"*:quick-chat:closed:null"}));
}

// A missing window is an error only when showing quick chat, the chat cards or the meeting card;
// showing main, resizing and hiding still succeed.
TEST_F(WindowCommands, MissingWindows) {
  EXPECT_TRUE(show_main_window(app, std::nullopt));
  EXPECT_EQ(show_quick_chat_window(app).error(), "quick-chat window not found");
  EXPECT_EQ(show_chat_cards(app).error(), "chat-cards window not found");
  EXPECT_EQ(show_meeting_card(app, {"r", {}, {}, {}}).error(), "meeting-card window not found");
  EXPECT_TRUE(resize_chat_cards(app, 300, 80));
  EXPECT_TRUE(hide_chat_cards(app));
  EXPECT_TRUE(hide_meeting_card(app));
  // show_main_window has already sent a closed event. Clearing the list proves that the next one
  // comes from hide_quick_chat_window, even with no window to hide.
  app.events.clear();
  hide_quick_chat_window(app);
  EXPECT_EQ(app.events, (std::vector<std::string>{"*:quick-chat:closed:null"}));
}

TEST_F(WindowCommands, ToggleQuickChat) {
  auto& bar = app.add("quick-chat");
  bar.size = fw::PhysicalSize{620, 64};
  bar.current = Monitor{0, 0, 1920, 1080, 1};
  // Visible but not focused: shown and focused again, with the opened event.
  bar.visible = true;
  toggle_quick_chat(app);
  EXPECT_TRUE(bar.focused);
  EXPECT_EQ(app.events, (std::vector<std::string>{"*:quick-chat:opened:null"}));
  ASSERT_TRUE(bar.position);
  EXPECT_EQ(bar.position->x, 650);
  EXPECT_EQ(bar.position->y, 162);
  // Visible and focused: hidden, no event.
  app.events.clear();
  // The first toggle left the bar focused, so this one hides it. Unlike hide_quick_chat_window,
  // the toggle sends no closed event.
  toggle_quick_chat(app);
  EXPECT_FALSE(bar.visible);
  EXPECT_TRUE(app.events.empty());
}

TEST_F(WindowCommands, ResizeChatCardsOnAScale2Monitor) {
  auto& cards = app.add("chat-cards");
  cards.current = Monitor{0, 0, 3840, 2160, 2};
  // The arguments are logical pixels: the inner size stays 300 x 80, while placement uses 600 x
  // 160 physical pixels, giving x = 3840 - 600 - 24 = 3216. The fake has no size set, so placement
  // must work from the arguments.
  ASSERT_TRUE(resize_chat_cards(app, 300, 80));
  ASSERT_TRUE(cards.inner);
  EXPECT_EQ(cards.inner->first, 300);
  EXPECT_EQ(cards.inner->second, 80);
  ASSERT_TRUE(cards.position);
  EXPECT_EQ(cards.position->x, 3840 - 600 - 24);
  EXPECT_EQ(cards.position->y, 64);
}

TEST_F(WindowCommands, MeetingCardPlacedFor440x72AndToldFirst) {
  auto& card = app.add("meeting-card");
  card.current = Monitor{0, 0, 1920, 1080, 1};
  card.size = fw::PhysicalSize{900, 900};  // whatever its size, it is placed as 440 x 72
  {
    // The block releases the lock before show_meeting_card runs, whose placement depends on this
    // anchor.
    std::lock_guard lock(TRAY_ANCHOR_PHYS.mutex);
    TRAY_ANCHOR_PHYS.value = TrayRect{1800, 1050, 24, 24};
  }
  ASSERT_TRUE(show_meeting_card(app, {"r1", std::string("Call"), {}, {}}));
  ASSERT_TRUE(card.position);
  EXPECT_EQ(card.position->x, 1920 - 440);  // centred on the icon, then flush to the edge
  EXPECT_EQ(card.position->y, 1050 - 72 - 4);
  EXPECT_EQ(card.ops.back(), "show");
  EXPECT_EQ(
      app.events,
      (std::vector<std::string>{
          R"(meeting-card:meeting-card:show:{"recap_id":"r1","title":"Call","starts_at_iso":null,"meeting_url":null})"}));
  app.events.clear();
  ASSERT_TRUE(hide_meeting_card(app));
  EXPECT_EQ(app.events, (std::vector<std::string>{"meeting-card:meeting-card:hide:null"}));
  EXPECT_FALSE(card.visible);
}

// The monitor is known but the window's size is not, so no position is set. The command still
// succeeds and shows the cards, without focusing them.
TEST_F(WindowCommands, ChatCardsWithoutSizeAreShownUnplaced) {
  auto& cards = app.add("chat-cards");
  cards.current = Monitor{0, 0, 1920, 1080, 1};
  ASSERT_TRUE(show_chat_cards(app));
  EXPECT_FALSE(cards.position);
  EXPECT_TRUE(cards.visible);
  EXPECT_FALSE(cards.focused);
}

}  // namespace
}  // namespace halvo::shell
