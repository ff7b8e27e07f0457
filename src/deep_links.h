// Sign-in callbacks that reach the program as addresses of its own scheme: from a later launch
// (its arguments) and from the launch addresses of the first one. Both bring the main window
// forward and hand each callback address to the interface as `deep-link-auth-callback`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app_handle.h"

namespace halvo::shell {

inline constexpr std::string_view kAppScheme = "halvo-phone";
inline constexpr std::string_view kAuthCallbackEvent = "deep-link-auth-callback";
inline constexpr size_t kMaxDeepLinkBytes = 8192;

// The address's normalised text form (scheme in lower case, empty user information dropped)
// when `text` is an address of the program's scheme with the host `auth`, the path `/callback`,
// no user name and no password; nothing otherwise. Query and fragment are kept as they are.
std::optional<std::string> auth_callback_url(std::string_view text);

// At most `max` bytes of `text`, cut back so that no UTF-8 character is split.
std::string_view utf8_prefix(std::string_view text, size_t max);

// Unminimise, focus and show the main window; nothing when it is missing.
void bring_main_forward(fw::AppHandle& app);

// A later launch handed over its arguments (program path first).
void on_second_launch(fw::AppHandle& app, const std::vector<std::string>& args,
                      const std::string& cwd);

// The deep-link notification: a JSON list of address texts.
void on_deep_link(fw::AppHandle& app, std::string_view payload);

}  // namespace halvo::shell
