// The four windows, their commands, the two placement computations and the events.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.h"
#include "framework/app_handle.h"
#include "framework/result.h"
#include "desktop_integrations.h"

namespace halvo::shell {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kQuickChatWindow = "quick-chat";
inline constexpr std::string_view kChatCardsWindow = "chat-cards";
inline constexpr std::string_view kMeetingCardWindow = "meeting-card";

// The windows in creation order, with their attributes.
std::vector<fw::WindowSpec> window_specs();
// The element-inspector initialisation script of the main window.
const std::string& element_inspector_script();

struct MeetingCardPayload {
  std::string recap_id;
  std::optional<std::string> title;
  std::optional<std::string> starts_at_iso;
  std::optional<std::string> meeting_url;
};
// Reads the `payload` argument: an object (unknown keys ignored, optional keys may be
// missing) or an array of the four values in order. The error is the decoding detail.
fw::Result<MeetingCardPayload> parse_meeting_card_payload(const boost::json::value& v);
// All four keys, in order; absent values are null.
boost::json::value to_json(const MeetingCardPayload& p);

// Placement of the quick-chat bar: on the first monitor holding the cursor, else the window's
// current monitor, else the primary one; centred, 15 % down. Nothing when no monitor is known.
std::optional<fw::PhysicalPosition> quick_chat_position(
    const std::optional<fw::CursorPosition>& cursor,
    const std::optional<std::vector<fw::Monitor>>& monitors,
    const std::optional<fw::Monitor>& current, const std::optional<fw::Monitor>& primary,
    fw::PhysicalSize window);

// Placement of a card of w x h physical pixels at the tray icon, or at the monitor's top
// right corner when the icon is not known on this monitor.
fw::PhysicalPosition tray_anchored_position(const fw::Monitor& monitor,
                                            const std::optional<TrayRect>& anchor, uint32_t w,
                                            uint32_t h);

int32_t saturate_i32(double v);
uint32_t round_to_u32(double v);

// The window operations other parts use.
void show_main(fw::AppHandle& app);
fw::Status show_quick_chat_window(fw::AppHandle& app);
void hide_quick_chat_window(fw::AppHandle& app);
void toggle_quick_chat(fw::AppHandle& app);
void position_chat_cards_with_size(fw::AppHandle& app, fw::Window& window, uint32_t w, uint32_t h);

// Commands.
fw::Status show_main_window(fw::AppHandle& app, const std::optional<std::string>& conversation_id);
fw::Status show_chat_cards(fw::AppHandle& app);
fw::Status hide_chat_cards(fw::AppHandle& app);
fw::Status resize_chat_cards(fw::AppHandle& app, double width, double height);
fw::Status show_meeting_card(fw::AppHandle& app, const MeetingCardPayload& payload);
fw::Status hide_meeting_card(fw::AppHandle& app);

}  // namespace halvo::shell
