/*
 * Checks which texts count as sign-in callbacks, where a long text is cut, and what the two
 * handlers do with accepted and refused addresses. The handlers run against a fake application
 * that records emitted events and window operations, while captured standard error shows their log
 * lines. Each expected event is one text made of a target, the event name and the JSON value.
 */
#include "deep_links.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace halvo::shell {
namespace {

using testing::FakeApp;

TEST(DeepLinks, WhichAddressesAreSignInCallbacks) {
  // An input and its normalised form, or nothing when the address must be refused.
  struct Case {
    std::string text;
    std::optional<std::string> normalised;
  };
  const std::string ok = "halvo-phone://auth/callback";
  // Only the scheme ignores case: `AUTH` and `Callback` are refused. The path is compared without
  // decoding, so `%63allback` fails although `%63` stands for c.
  const Case cases[] = {
      {ok, ok},
      {ok + "?x=1", ok + "?x=1"},
      {ok + "?code=a%20b&state=z#frag", ok + "?code=a%20b&state=z#frag"},
      {ok + "#only-fragment", ok + "#only-fragment"},
      {"HALVO-PHONE://auth/callback?x=1", ok + "?x=1"},
      {"Halvo-Phone://auth/callback", ok},
      {"halvo-phone://@auth/callback?x=1", ok + "?x=1"},  // empty user information
      {"halvo-phone://:@auth/callback", ok},              // empty user and password
      {"halvo-phone://auth:0080/callback", "halvo-phone://auth:80/callback"},
      {"halvo-phone://auth:/callback", ok},
      // refused
      {ok + "/", std::nullopt},
      {"halvo-phone://auth/callback/?x=1", std::nullopt},
      {"halvo-phone://user@auth/callback", std::nullopt},
      {"halvo-phone://:secret@auth/callback", std::nullopt},
      {"halvo-phone:auth/callback", std::nullopt},
      {"halvo-phone:/auth/callback", std::nullopt},
      {"halvo-phone://AUTH/callback", std::nullopt},
      {"halvo-phone://auth/Callback", std::nullopt},
      {"halvo-phone://auth/%63allback", std::nullopt},
      {"halvo-phone://auth", std::nullopt},
      {"halvo-phone://auth?x=1", std::nullopt},
      {"halvo-phone://other/callback", std::nullopt},
      {"halvo-phone://auth:99999/callback", std::nullopt},
      {"halvo-phone://auth:8a/callback", std::nullopt},
      {"halvo-zadaz://auth/callback?x=1", std::nullopt},
      {"https://auth/callback", std::nullopt},
      {"halvo-phone-x://auth/callback", std::nullopt},
      {"auth/callback", std::nullopt},
      {"", std::nullopt},
      {ok + "?x=a b", std::nullopt},
      {ok + "?x=1\n", std::nullopt},
      {" " + ok, std::nullopt},
  };
  for (const Case& c : cases) {
    // All rows share one check, so the trace is what names the failing input.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(auth_callback_url(c.text), c.normalised);
  }
}

TEST(DeepLinks, Utf8PrefixNeverSplitsACharacter) {
  std::string ascii(300, 'a');
  EXPECT_EQ(utf8_prefix(ascii, 120).size(), 120u);
  // Byte 120 is the second half of the é, so a limit of 120 has to back off to 119.
  std::string mixed = std::string(119, 'a') + "\xC3\xA9" + "tail";  // é at bytes 119-120
  EXPECT_EQ(utf8_prefix(mixed, 120), std::string(119, 'a'));
  std::string euro = std::string(118, 'a') + "\xE2\x82\xAC" + "x";  // € at bytes 118-120
  EXPECT_EQ(utf8_prefix(euro, 120), std::string(118, 'a'));
  // One byte more and the € fits: byte 121 is the x, which starts a character, so nothing is cut
  // back.
  EXPECT_EQ(utf8_prefix(euro, 121), std::string(118, 'a') + "\xE2\x82\xAC");
  EXPECT_EQ(utf8_prefix("short", 120), "short");
}

// `err` holds the output of the latest launch only, whereas the events in `app` add up over all
// launches of a test.
struct SecondLaunch : ::testing::Test {
  FakeApp app;
  std::string err;

  void launch(const std::vector<std::string>& args) {
    ::testing::internal::CaptureStderr();
    on_second_launch(app, args, "/tmp");
    err = ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(SecondLaunch, WithoutArgumentsBringsTheMainWindowAndSaysNoValid) {
  auto& main = app.add("main");
  launch({"/usr/bin/halvo-phone"});
  // The order is checked along with the operations.
  EXPECT_EQ(main.ops, (std::vector<std::string>{"unminimize", "focus", "show"}));
  EXPECT_TRUE(app.events.empty());
  EXPECT_NE(err.find("[HalvoPhone][deeplink] single-instance fired with 1 args\n"),
            std::string::npos);
  EXPECT_NE(err.find("[HalvoPhone][deeplink]   arg[0]=/usr/bin/halvo-phone\n"), std::string::npos);
  EXPECT_NE(err.find("[HalvoPhone][deeplink] no valid halvo-phone://auth/callback found in args\n"),
            std::string::npos);
}

TEST_F(SecondLaunch, EachCallbackIsEmittedAsGivenInArgumentOrder) {
  // This fake is given no main window, and the callbacks must be emitted all the same. The
  // capitals in the last one survive because arguments are sent as given.
  launch({"halvo-phone", "halvo-phone://auth/callback?x=1", "halvo-phone://auth/other",
          "HALVO-PHONE://auth/callback?y=2"});
  EXPECT_EQ(app.events, (std::vector<std::string>{
                            R"(*:deep-link-auth-callback:"halvo-phone://auth/callback?x=1")",
                            R"(*:deep-link-auth-callback:"HALVO-PHONE://auth/callback?y=2")"}));
  // The address takes 27 bytes and `?x=1` another 4, which makes 31.
  EXPECT_NE(err.find("[HalvoPhone][deeplink] emitting deep-link-auth-callback (31 bytes)\n"),
            std::string::npos);
  EXPECT_EQ(err.find("no valid"), std::string::npos);
}

TEST_F(SecondLaunch, OversizedArgumentsAreSkippedAndLoggedByTheirStart) {
  std::string base = "halvo-phone://auth/callback?x=";
  // `base` is 30 bytes long, so 8162 fillers reach the limit of 8192 exactly, and the 8163 in the
  // next line exceed it by one.
  std::string at_limit = base + std::string(8192 - base.size(), 'a');
  std::string over = base + std::string(8193 - base.size(), 'b');
  launch({"halvo-phone", over});
  EXPECT_TRUE(app.events.empty());
  EXPECT_NE(err.find("no valid"), std::string::npos);
  // A skipped argument still appears in the log, cut to its first 120 bytes.
  EXPECT_NE(err.find("arg[1]=" + over.substr(0, 120) + "\n"), std::string::npos);
  launch({"halvo-phone", at_limit});
  ASSERT_EQ(app.events.size(), 1u);
  EXPECT_NE(err.find("(8192 bytes)"), std::string::npos);
}

TEST(DeepLinkListener, EmitsTheNormalisedFormOfCallbacksOnly) {
  FakeApp app;
  auto& main = app.add("main");
  ::testing::internal::CaptureStderr();
  // The list itself is valid, so the window is raised and the log counts three addresses, but only
  // the first is a callback. The second has the wrong path and the third has no scheme.
  on_deep_link(app, R"(["HALVO-PHONE://auth/callback?x=1","halvo-phone://auth/nope","x"])");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(
      app.events,
      (std::vector<std::string>{R"(*:deep-link-auth-callback:"halvo-phone://auth/callback?x=1")"}));
  // One raise of the window makes three operations, however many addresses the list holds.
  EXPECT_EQ(main.ops.size(), 3u);
  EXPECT_NE(err.find("[HalvoPhone][deeplink] "), std::string::npos);
  EXPECT_NE(err.find("3 URLs"), std::string::npos);

  // The form is right, but 30 plus 8200 bytes exceed the limit of 8192, so no event may follow.
  std::string long_url = "halvo-phone://auth/callback?x=" + std::string(8200, 'a');
  app.events.clear();
  on_deep_link(app, "[\"" + long_url + "\"]");
  EXPECT_TRUE(app.events.empty());

  // A payload that is not a list of texts: nothing, not even the window.
  main.ops.clear();
  // Each payload fails in its own way: not JSON, an object, a list holding a number, and a valid
  // callback address that stands alone instead of in a list.
  for (const char* bad : {"not json", "{}", "[1]", R"("halvo-phone://auth/callback")"}) {
    on_deep_link(app, bad);
  }
  EXPECT_TRUE(main.ops.empty());
  EXPECT_TRUE(app.events.empty());
}

}  // namespace
}  // namespace halvo::shell
