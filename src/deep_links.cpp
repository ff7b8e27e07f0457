/*
 * Checks whether a text is a sign-in callback address and sends the accepted ones to the interface
 * as events. Work enters through two hooks: one receives the arguments of a later launch, the
 * other registers a listener whose payload is a JSON list. Both handlers raise the main window and
 * apply the same check to each text, but the first emits the argument as it was given and the
 * second emits the normalised form.
 */
#include "deep_links.h"

#include <boost/json/parse.hpp>
#include <cctype>

#include "desktop_integrations.h"
#include "framework/single_instance.h"
#include "supervisor/logs.h"
#include "windows.h"

namespace halvo::shell {

namespace json = boost::json;

namespace {

constexpr std::string_view kLog = "[HalvoPhone][deeplink] ";

// The cast is needed because `isalnum` is undefined for negative values, which a plain char above
// 0x7f can be.
bool scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::optional<std::string> auth_callback_url(std::string_view text) {
  // Spaces and control characters have no place in an address handed to the interface.
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return std::nullopt;
  }
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  std::string scheme;
  for (char c : text.substr(0, colon)) {
    if (!scheme_char(c)) return std::nullopt;
    scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (scheme != kAppScheme) return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return std::nullopt;  // no host without the authority
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The last `@` counts, so in `a@b@auth` the user information is `a@b` and the address is
  // refused.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    if (userinfo != "" && userinfo != ":") return std::nullopt;  // a user name or a password
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string port;
  if (size_t c = authority.find(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    std::string_view digits = authority.substr(c + 1);
    unsigned long value = 0;
    for (char d : digits) {
      if (!std::isdigit(static_cast<unsigned char>(d))) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(d - '0');
      // Tested after each digit, so `value` never gets beyond 655359 and a long run of digits
      // cannot overflow it.
      if (value > 65535) return std::nullopt;
    }
    // `auth:` with no digits is treated as having no port.
    if (!digits.empty()) port = ":" + std::to_string(value);
  }
  // Compared as written: unlike the scheme, `AUTH` is refused.
  if (host != "auth") return std::nullopt;
  size_t path_end = tail.find_first_of("?#");
  if (tail.substr(0, path_end) != "/callback") return std::nullopt;
  std::string out = scheme + "://auth" + port + "/callback";
  if (path_end != std::string_view::npos) out += tail.substr(path_end);
  return out;
}

// `text[n]` is the first byte left out; if it is a continuation byte, the cut falls inside a
// character. With a three-byte € at bytes 118 to 120 and a `max` of 120, n goes from 120 to 118
// and the whole character is left out.
std::string_view utf8_prefix(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  size_t n = max;
  // Back off over continuation bytes to the start of the character that would be split.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

void bring_main_forward(fw::AppHandle& app) {
  if (fw::Window* w = app.get_window(kMainWindow)) {
    (void)w->unminimize();
    (void)w->set_focus();
    (void)w->show();
  }
}

void on_second_launch(fw::AppHandle& app, const std::vector<std::string>& args,
                      const std::string&) {
  bring_main_forward(app);
  print_err(std::string(kLog) + "single-instance fired with " + std::to_string(args.size()) +
            " args");
  // Every argument is logged, including refused ones, but at most 120 bytes of each.
  for (size_t i = 0; i < args.size(); ++i) {
    print_err(std::string(kLog) + "  arg[" + std::to_string(i) +
              "]=" + std::string(utf8_prefix(args[i], 120)));
  }
  bool any = false;
  for (const std::string& arg : args) {
    // Exactly 8192 bytes still pass; a longer argument is skipped before it is parsed.
    if (arg.size() > kMaxDeepLinkBytes) continue;
    // Only the yes or no is used here, since the event carries `arg` itself.
    if (!auth_callback_url(arg)) continue;
    print_err(std::string(kLog) + "emitting deep-link-auth-callback (" +
              std::to_string(arg.size()) + " bytes)");
    (void)app.emit(kAuthCallbackEvent, json::value(arg));
    any = true;
  }
  if (!any) print_err(std::string(kLog) + "no valid halvo-phone://auth/callback found in args");
}

void on_deep_link(fw::AppHandle& app, std::string_view payload) {
  json::error_code ec;
  json::value v = json::parse(payload, ec);
  if (ec || !v.is_array()) return;
  // The whole list is collected before anything happens, so a single element that is not a text
  // drops the payload without raising the window.
  std::vector<std::string> urls;
  for (const json::value& u : v.get_array()) {
    if (!u.is_string()) return;
    urls.emplace_back(u.get_string());
  }
  bring_main_forward(app);
  print_err(std::string(kLog) + "deep link opened with " + std::to_string(urls.size()) + " URLs");
  for (const std::string& u : urls) {
    auto text = auth_callback_url(u);
    // The limit applies to the normalised text, which is what gets sent.
    if (!text || text->size() > kMaxDeepLinkBytes) continue;
    print_err(std::string(kLog) + "emitting deep-link-auth-callback from a deep link (" +
              std::to_string(text->size()) + " bytes)");
    (void)app.emit(kAuthCallbackEvent, json::value(*text));
  }
}

}  // namespace halvo::shell

namespace halvo::shell {

void single_instance_hook(fw::AppHandle& app, const std::vector<std::string>& args,
                          const std::string& cwd) {
  on_second_launch(app, args, cwd);
}

// Only a GTK application can register the listener; for any other handle the cast gives null and
// nothing happens. The callback keeps the `gtk` pointer, so the application has to outlive the
// listener.
void register_deep_link_listener_hook(fw::AppHandle& app) {
  auto* gtk = dynamic_cast<fw::GtkApp*>(&app);
  if (!gtk) return;
  fw::listen_for_launch_urls(*gtk, std::string(kAppScheme), std::string(kMainWindow),
                             std::string(kAuthCallbackEvent),
                             [gtk](const std::string& payload) { on_deep_link(*gtk, payload); });
}

}  // namespace halvo::shell
