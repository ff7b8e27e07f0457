// The pure parts of the command bridge and the asset scheme: the injected JavaScript
// contract, the message format, which pages may call, where navigation may go, and how
// asset requests map onto the embedded resources.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>

#include "framework/result.h"

namespace halvo::fw {

// Name of the script message handler the contract posts to.
inline constexpr std::string_view kBridgeHandlerName = "halvoBridge";
// Global under which pages find the contract: { invoke, listen, label }.
inline constexpr std::string_view kContractGlobal = "__HALVO_PHONE__";

// The user script injected into the top frame of every window's pages. `nonce` is a secret of
// the window that the native side checks on every call, so frames that did not get the
// script cannot call.
std::string contract_script(std::string_view label, std::string_view nonce);

// The script that delivers one event to the contract's listeners.
std::string event_script(std::string_view event, const boost::json::value& payload);

// A call as posted by the contract: {"nonce": ..., "command": ..., "args": {...}}.
struct BridgeCall {
  std::string command;
  boost::json::object args;
};
// Fails with a text for the page when the message is not a well-formed call of this window.
Result<BridgeCall> parse_bridge_message(std::string_view text, std::string_view expected_nonce);

// The reply text the contract unwraps: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string reply_ok(const boost::json::value& value);
std::string reply_error(std::string_view message);

// True for pages of our own origin (halvo://localhost).
bool is_app_origin(std::string_view uri);

// The app-relative URL of a window ("index.html#/quick") as an absolute URL of our scheme.
std::string app_url(std::string_view relative);

enum class NavigationVerdict { kAllow, kOpenExternally, kBlock };
// A navigation inside a window's web view: our scheme, data:, about: and blob: stay; a link to
// a web or mail address the user clicked opens with the desktop's handler; the rest is
// blocked. `top_level` is false for sub-frames, which may also load loop-back pages.
NavigationVerdict classify_navigation(std::string_view uri, bool user_gesture, bool top_level);
// Whether the main frame of a window may show a document from `uri`.
bool main_frame_may_show(std::string_view uri);
// Whether a page may ask for `uri` to be opened with the desktop's handler (new-window
// requests, clicked links): web and mail addresses only.
bool may_open_externally(std::string_view uri);

// Resource path inside the embedded assets for a request path ("/" -> "/index.html");
// empty when the path is not acceptable.
std::string asset_resource_path(std::string_view request_path);
std::string mime_type_for(std::string_view path);

// A fresh random hexadecimal text of 2 * bytes characters from the system's CSPRNG.
std::string random_hex(size_t bytes);

}  // namespace halvo::fw
