// The dedicated browser windows of the macOS browser tools: one Google Chrome window and one
// Safari window in which the tools work, so that the user's own windows are never touched.
// Their AppleScript ids are kept in memory only; a window the user closed is made again by the
// next tool. Thread: the loop thread.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vexo/automation/osa.h"
#include "vexo/automation/page_scripts.h"

namespace vexo::automation {

inline constexpr int MAX_BROWSER_TABS = page_scripts::kMaxBrowserTabs;

// "(first window whose id is {id})", the reference scripts put in place of a window.
std::string window_reference(long long id);

// True when the application's window of that id exists (a focus-keeping run, 5 s).
boost::asio::awaitable<bool> window_exists(OsaRunner& osa, std::string app, long long id,
                                           std::string sequence_id = {});
// The reference of the dedicated window, made when missing. Throws std::runtime_error
// ("Failed to create Vexo Chrome window: …" / "… Safari window: …") when it cannot be made.
boost::asio::awaitable<std::string> get_chrome_window(OsaRunner& osa, std::string sequence_id = {});
boost::asio::awaitable<std::string> get_safari_window(OsaRunner& osa, std::string sequence_id = {});

// The recorded ids (none at start); tests set and read them.
std::optional<long long>& chrome_window_id();
std::optional<long long>& safari_window_id();

}  // namespace vexo::automation
