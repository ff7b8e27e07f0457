/*
 * Unit tests that call the framework's functions directly, without opening a window or a page.
 * They cover the start log, argument and message parsing, origins and navigation, assets and page
 * policies, permissions, event names, random text, directories and configuration. Most are tables
 * of cases checked with EXPECT, so one failing row does not hide the others, and the row's input
 * is printed with the failure. ASSERT is used where the following lines need the value or error
 * just tested.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "framework/args.h"
#include "framework/asset_scheme.h"
#include "framework/bridge.h"
#include "framework/context.h"
#include "framework/dirs.h"
#include "framework/framework_commands.h"
#include "framework/navigation.h"
#include "framework/permissions.h"
#include "framework/random.h"
#include "framework/start_log.h"

namespace halvo::fw {
namespace {

namespace json = boost::json;

// Throws on text that is not a JSON object, so a mistyped fixture fails its test at once.
json::object obj(std::string_view text) { return json::parse(text).as_object(); }

// log_start_moment takes no object, so its memory of logged moments belongs to the process; no
// other test may log these two names first.
TEST(StartLog, EachMomentIsLoggedOnceWithTheTimeSinceExec) {
  testing::internal::CaptureStderr();
  log_start_moment("window main created");
  log_start_moment("window main created");
  log_start_moment("page main requested");
  std::string out = testing::internal::GetCapturedStderr();
  // The elapsed times vary, so only digits are required. regex_match must cover the whole output,
  // so a second line for the repeated moment would fail.
  std::regex line(
      "\\[HalvoPhone\\] start: window main created after [0-9]+ ms\n"
      "\\[HalvoPhone\\] start: page main requested after [0-9]+ ms\n");
  EXPECT_TRUE(std::regex_match(out, line)) << out;
}

TEST(Args, TypedReadersNameCommandAndKey) {
  // The numbers sit on the edges of u32: "max" is 2^32 - 1 and fits, "big" is 2^32 and is one too
  // many. 1e3 is a whole number, but JSON parsing makes it a double, so it is refused like 1.5.
  json::object o = obj(R"({"s":"x","b":true,"n":1.5,"u":7,"neg":-1,"frac":1.5,"big":4294967296,
                           "max":4294967295,"exp":1e3,"nul":null})");
  Args a("cmd", o);
  EXPECT_EQ(*a.text("s"), "x");
  EXPECT_TRUE(*a.boolean("b"));
  EXPECT_DOUBLE_EQ(*a.number("n"), 1.5);
  // An integer in the JSON is accepted where a floating-point number is wanted, here 7 as 7.0.
  EXPECT_DOUBLE_EQ(*a.number("u"), 7);
  EXPECT_EQ(*a.u32("u"), 7u);
  EXPECT_EQ(*a.u32("max"), 4294967295u);
  for (const char* bad : {"neg", "frac", "big", "exp", "s"}) {
    auto r = a.u32(bad);
    ASSERT_FALSE(r) << bad;
    // Both the command and the key must appear in the error, so that a page's author can tell
    // which argument of which call was wrong.
    EXPECT_NE(r.error().find("cmd"), std::string::npos);
    EXPECT_NE(r.error().find(bad), std::string::npos);
  }
  auto missing = a.text("path");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), missing_key_error("cmd", "path"));
  EXPECT_NE(missing.error().find("path"), std::string::npos);
  // A required value given as null is a wrong value, not a missing key.
  EXPECT_FALSE(a.text("nul"));
  // The text of the error has to differ too, as the caller would otherwise be told that a key it
  // did send is missing.
  EXPECT_NE(a.text("nul").error(), missing_key_error("cmd", "nul"));
  // Optional values: missing and null mean "not given".
  EXPECT_FALSE(a.optional_text("absent")->has_value());
  EXPECT_FALSE(a.optional_text("nul")->has_value());
  // The outer star opens the Result, the inner one the optional within it.
  EXPECT_EQ(**a.optional_text("s"), "x");
  // This tests the Result and not the optional: a value of the wrong type is an error, not "not
  // given".
  EXPECT_FALSE(a.optional_text("b"));
  EXPECT_FALSE(a.optional_boolean("s"));
}

TEST(BridgeMessage, AcceptsOnlyWellFormedCallsWithTheWindowNonce) {
  auto ok = parse_bridge_message(R"({"nonce":"n1","command":"get_platform","args":{"a":1}})", "n1");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->command, "get_platform");
  EXPECT_EQ(ok->args.at("a").as_int64(), 1);
  // The arguments may be left out altogether, though they must be an object when present.
  EXPECT_TRUE(parse_bridge_message(R"({"nonce":"n1","command":"x"})", "n1"));

  struct Case {
    const char* text;
    const char* why;
  };
  // Each row that is a JSON object breaks exactly one rule, so a failure points at the check that
  // was lost.
  for (Case c : {Case{R"({"nonce":"other","command":"x","args":{}})", "foreign nonce"},
                 Case{R"({"command":"x","args":{}})", "no nonce"},
                 Case{R"({"nonce":"n1","args":{}})", "no command"},
                 Case{R"({"nonce":"n1","command":3})", "command not text"},
                 Case{R"({"nonce":"n1","command":"x","args":[1]})", "args not an object"},
                 Case{"not json", "garbage"}, Case{"[]", "not an object"}}) {
    EXPECT_FALSE(parse_bridge_message(c.text, "n1")) << c.why;
  }
}

TEST(BridgeMessage, RepliesRoundTrip) {
  // The replies are parsed back instead of compared as text, which leaves key order and spacing
  // free. The quotes in the error message show that it is escaped.
  json::value ok = json::parse(reply_ok(json::value("linux")));
  EXPECT_EQ(ok.at("ok").as_bool(), true);
  EXPECT_EQ(ok.at("value").as_string(), "linux");
  json::value err = json::parse(reply_error("say \"no\""));
  EXPECT_EQ(err.at("ok").as_bool(), false);
  EXPECT_EQ(err.at("error").as_string(), "say \"no\"");
}

TEST(BridgeScripts, EmbedValuesAsLiterals) {
  std::string s = contract_script("quick-chat", "abc\"</script>");
  EXPECT_NE(s.find(R"("quick-chat")"), std::string::npos);
  // The quote inside the value must come out as \" or it would end the script's string literal
  // early.
  EXPECT_NE(s.find(R"("abc\"</script>")"), std::string::npos);
  std::string e = event_script("backend-restarted", nullptr);
  // A null payload is written out as the literal null, so the script's call still has two
  // arguments.
  EXPECT_NE(e.find(R"(("backend-restarted",null))"), std::string::npos);
  std::string p = event_script("x", json::parse(R"({"k":"a'b\u2028"})"));
  EXPECT_NE(p.find(R"("k")"), std::string::npos);
}

TEST(Origins, OnlyOurSchemeAndHost) {
  EXPECT_TRUE(is_app_origin("halvo://localhost/index.html#/quick"));
  EXPECT_TRUE(is_app_origin("halvo://localhost"));
  // The host must end where "localhost" ends: this address shares the whole prefix but names
  // another host, and a port, as in the next case, makes another origin as well.
  EXPECT_FALSE(is_app_origin("halvo://localhost.evil/index.html"));
  EXPECT_FALSE(is_app_origin("halvo://localhost:81/"));
  EXPECT_FALSE(is_app_origin("http://halvo.localhost/"));
  EXPECT_FALSE(is_app_origin("data:text/html,hi"));
  EXPECT_EQ(app_url("index.html#/quick"), "halvo://localhost/index.html#/quick");
}

// The verdict depends on three things together: the address, whether a user gesture caused the
// navigation, and whether it is in the top frame.
TEST(Navigation, StaysInsideOrGoesToTheDesktop) {
  using V = NavigationVerdict;
  struct Case {
    const char* uri;
    bool gesture;
    bool top;
    V want;
  };
  // The same https address opens externally after a gesture and is blocked without one, while
  // file: and smb: are blocked even with one. Loopback pages load only in a subframe. In the last
  // two rows the loopback address is just the start of the host name or part of the user info, and
  // the real host is another one.
  for (Case c : {
           Case{"halvo://localhost/index.html", false, true, V::kAllow},
           Case{"data:text/html,<b>x</b>", false, true, V::kAllow},
           Case{"about:blank", false, true, V::kAllow},
           Case{"https://example.org/", true, true, V::kOpenExternally},
           Case{"mailto:a@b.c", true, true, V::kOpenExternally},
           Case{"https://example.org/", false, true, V::kBlock},
           Case{"file:///etc/passwd", true, true, V::kBlock},
           Case{"smb://host/share", true, true, V::kBlock},
           Case{"http://127.0.0.1:18741/", false, true, V::kBlock},
           Case{"http://127.0.0.1:18741/preview", false, false, V::kAllow},
           Case{"http://localhost:3000/", false, false, V::kAllow},
           Case{"http://127.0.0.1.evil.com/", false, false, V::kBlock},
           Case{"http://user@127.0.0.1@evil.com/", false, false, V::kBlock},
       }) {
    EXPECT_EQ(classify_navigation(c.uri, c.gesture, c.top), c.want) << c.uri;
  }
  EXPECT_TRUE(main_frame_may_show("halvo://localhost/"));
  // The loopback address that a subframe may load is not accepted as the main frame's page.
  EXPECT_FALSE(main_frame_may_show("http://127.0.0.1:18741/"));
}

TEST(Assets, RequestPathsMapIntoTheBundle) {
  // An empty result means the path is refused. Checks have to hold after percent-decoding:
  // "/%2e%2e/x" decodes to "/../x", "/a%2Fb" would smuggle in a slash, and "/%00" would cut a C
  // string short. A trailing slash is dropped and the query ignored.
  std::map<std::string, std::string> cases = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/assets/", "/assets"},
      {"/phone/admin/", "/phone/admin"},
      {"/file%20name.txt", "/file name.txt"},
      {"/a%2Fb", ""},
      {"/%00", ""},
      {"/index.html?x=1", "/index.html"},
      {"/../config/app.json", ""},
      {"/a/./b", ""},
      {"/a//b", ""},
      {"/%2e%2e/x", ""},
      {"relative", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(asset_resource_path(in), want) << in;
  EXPECT_EQ(mime_type_for("/index.html"), "text/html");
  // The extension is matched without regard to case.
  EXPECT_EQ(mime_type_for("/A.JS"), "text/javascript");
  EXPECT_EQ(mime_type_for("/x.woff2"), "font/woff2");
  EXPECT_EQ(mime_type_for("/x.unknown"), "application/octet-stream");
}

TEST(Assets, EveryRouteFallsBackToTheEntryPage) {
  using V = std::vector<std::string>;
  // The order matters, as the list runs from the most exact match to the entry page, which comes
  // last so that the interface can handle the route itself.
  EXPECT_EQ(asset_candidates("/phone/admin"),
            (V{"/phone/admin", "/phone/admin.html", "/phone/admin/index.html", "/index.html"}));
  EXPECT_EQ(asset_candidates("/"), V{"/index.html"});
  // A refused path has no candidates of its own and yields just the entry page.
  EXPECT_EQ(asset_candidates("/../etc/passwd"), V{"/index.html"});
}

TEST(PagePolicy, FollowsTheBackendPortAndTakesExtraOrigins) {
  // The origin ending in 187410 is there on purpose: it begins with the digits of port 18741 but
  // is a different port, so plain text replacement would damage it.
  const std::string built =
      "default-src 'self' http://127.0.0.1:18741 ws://127.0.0.1:18741; connect-src 'self' "
      "http://127.0.0.1:18741 ws://127.0.0.1:18741 http://127.0.0.1:187410; img-src 'self'";
  // With the port the policy was built for, the text comes back unchanged.
  EXPECT_EQ(page_policy_for(built, 18741), built);
  // Port 18741 becomes 23456 in both http and ws origins, 187410 stays, and the extra origins are
  // appended to connect-src only.
  EXPECT_EQ(page_policy_for(built, 23456, "http://127.0.0.1:9 ws://127.0.0.1:9"),
            "default-src 'self' http://127.0.0.1:23456 ws://127.0.0.1:23456; connect-src 'self' "
            "http://127.0.0.1:23456 ws://127.0.0.1:23456 http://127.0.0.1:187410 "
            "http://127.0.0.1:9 ws://127.0.0.1:9; img-src 'self'");
}

TEST(PagePolicy, TheCanvasHostAloneGetsTheCanvasPolicy) {
  const std::string page = "default-src 'self'", canvas = "sandbox allow-scripts";
  const std::string root(kAssetRoot);
  EXPECT_EQ(policy_for_page(root + "/canvas-frame.html", page, canvas), canvas);
  // The whole resource path has to match: the same file name in a subfolder, a longer name, or the
  // path without the asset root gets the ordinary page policy.
  for (const std::string& other : {root + "/index.html", root + "/x/canvas-frame.html",
                                   root + "/canvas-frame.html.html", std::string("/canvas-frame.html")}) {
    EXPECT_EQ(policy_for_page(other, page, canvas), page) << other;
  }
}

TEST(Permissions, OnlyTheMainWindowCallsItsGrantedFrameworkCommands) {
  // Pins the size of the grant list, so adding or dropping a grant fails here until this number is
  // changed with it.
  EXPECT_EQ(granted_command_count(), 101u);
  struct Case {
    const char* command;
    const char* window;
    bool local;
    bool allowed;
  };
  // The listen command appears with one condition changed at a time: allowed for the local main
  // window, refused for another window and for a page that is not local. "listenx" shows that
  // names are compared whole, not by prefix.
  for (Case c : {
           Case{"plugin:event|listen", "main", true, true},
           Case{"plugin:dialog|open", "main", true, true},
           Case{"plugin:window|set_size", "main", true, true},
           Case{"plugin:shell|open", "main", true, true},
           Case{"plugin:dialog|save", "main", true, false},
           Case{"plugin:dialog|message", "main", true, false},
           Case{"plugin:window|set_title", "main", true, false},
           Case{"plugin:window|minimize", "main", true, false},
           Case{"plugin:global-shortcut|register", "main", true, false},
           Case{"plugin:event|listen", "quick-chat", true, false},
           Case{"plugin:event|listen", "meeting-card", true, false},
           Case{"plugin:event|listen", "main", false, false},
           Case{"plugin:event|listenx", "main", true, false},
       }) {
    auto refusal = check_framework_command(c.command, c.window, c.local);
    // The check returns a refusal text, so an empty optional means the call is allowed.
    EXPECT_EQ(!refusal.has_value(), c.allowed) << c.command << " " << c.window;
    if (refusal) {
      EXPECT_EQ(*refusal, std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
  EXPECT_TRUE(is_framework_command("plugin:event|listen"));
  EXPECT_FALSE(is_framework_command("get_backend_url"));
}

TEST(Permissions, OnlyTheMainWindowsOwnPageGetsCameraAndMicrophone) {
  using K = PermissionKind;
  struct Case {
    K kind;
    const char* window;
    const char* uri;
    bool granted;
  };
  // Kind, window and page address must all fit. The loopback address is refused here although
  // navigation lets subframes load it, and an empty address counts as foreign.
  for (Case c : {
           Case{K::kCameraOrMicrophone, "main", "halvo://localhost/", true},
           Case{K::kCameraOrMicrophone, "main", "halvo://localhost/chat/1?x=2", true},
           Case{K::kCameraOrMicrophone, "quick-chat", "halvo://localhost/", false},
           Case{K::kCameraOrMicrophone, "meeting-card", "halvo://localhost/", false},
           Case{K::kCameraOrMicrophone, "main", "halvo://localhost.evil.example/", false},
           Case{K::kCameraOrMicrophone, "main", "https://example.org/", false},
           Case{K::kCameraOrMicrophone, "main", "http://127.0.0.1:18741/", false},
           Case{K::kCameraOrMicrophone, "main", "data:text/html,x", false},
           Case{K::kCameraOrMicrophone, "main", "about:blank", false},
           Case{K::kCameraOrMicrophone, "main", "", false},
           Case{K::kScreenCapture, "main", "halvo://localhost/", false},
           Case{K::kOther, "main", "halvo://localhost/", false},
       }) {
    EXPECT_EQ(may_grant_permission(c.kind, c.window, c.uri), c.granted) << c.window << " " << c.uri;
  }
}

TEST(FrameworkCommands, AddressesAndEventNames) {
  for (const char* ok : {"https://example.test/x", "http://a.b", "mailto:someone@example.test",
                         "tel:0612345678"}) {
    EXPECT_TRUE(may_open_address(ok)) << ok;
  }
  for (const char* bad : {"file:///etc/passwd", "https://", "https:///x", "javascript:alert(1)",
                          "mailto:", "smb://host/share", " https://example.test", ""}) {
    EXPECT_FALSE(may_open_address(bad)) << bad;
  }
  EXPECT_TRUE(is_event_name("vexo:auth-status-changed"));
  EXPECT_TRUE(is_event_name("recap-stream-health"));
  EXPECT_FALSE(is_event_name(""));
  EXPECT_FALSE(is_event_name("a b"));
  EXPECT_FALSE(is_event_name("x');alert(1);('"));
  // One character over the limit of 128.
  EXPECT_FALSE(is_event_name(std::string(129, 'a')));
}

TEST(RandomHex, LengthAndAlphabet) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string h = random_hex(16);
    // The argument counts bytes, and each byte gives two hex digits: 16 makes 32.
    EXPECT_EQ(h.size(), 32u);
    EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(h);
  }
  // Eight values of 128 bits colliding by chance is practically impossible, so a duplicate means
  // the source repeats itself.
  EXPECT_EQ(seen.size(), 8u);
}

TEST(Dirs, AppDataDirFromXdgOrHome) {
  // Builds a fake lookup so that the results do not depend on the real environment. The inner
  // lambda copies the map, because the parameter is gone once the outer one returns.
  auto env = [](std::map<std::string, std::string> m) {
    return [m](std::string_view k) -> std::optional<std::string> {
      auto it = m.find(std::string(k));
      if (it == m.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(*app_data_dir_for("com.halvo.phone", env({{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}})),
            "/x/com.halvo.phone");
  EXPECT_EQ(*app_data_dir_for("com.halvo.phone", env({{"XDG_DATA_HOME", ""}, {"HOME", "/h"}})),
            "/h/.local/share/com.halvo.phone");
  EXPECT_EQ(*app_data_dir_for("com.halvo.phone", env({{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}})),
            "/h/.local/share/com.halvo.phone");
  // With neither variable set the result is an error, not a guessed folder.
  EXPECT_FALSE(app_data_dir_for("com.halvo.phone", env({})));
}

TEST(Config, VersionAndIdentityAreRequired) {
  auto c = parse_app_config(
      R"({"identifier":"com.halvo.phone","productName":"Halvo Zadaz","version":"2.1.5"})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->version, "2.1.5");
  // In order: two numbers instead of three, a part that is not a number, an empty part, no
  // identifier, an empty identifier, and JSON that is not an object.
  for (const char* bad : {
           R"({"identifier":"com.halvo.phone","productName":"P","version":"2.1"})",
           R"({"identifier":"com.halvo.phone","productName":"P","version":"2.1.x"})",
           R"({"identifier":"com.halvo.phone","productName":"P","version":"2..5"})",
           R"({"productName":"P","version":"2.1.5"})",
           R"({"identifier":"","productName":"P","version":"2.1.5"})",
           "[]",
       }) {
    EXPECT_FALSE(parse_app_config(bad)) << bad;
  }
  EXPECT_EQ(parse_capabilities(R"({"permissions":["a","b"]})")->size(), 2u);
  // One entry that is not text fails the whole file; it is not skipped.
  EXPECT_FALSE(parse_capabilities(R"({"permissions":[1]})"));
}

}  // namespace
}  // namespace halvo::fw
