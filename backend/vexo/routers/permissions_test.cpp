// The automation permission routes: on this system and on Windows they answer that nothing is
// required; on macOS they probe through the recording script runner.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/recording_osa.h"
#include "vexo/routers/permissions.h"
#include "vexo/routers/test_support.h"
#include "vexo/tools/osa_process.h"

namespace vexo::routers {
namespace {

namespace json = boost::json;
using automation::Platform;
using test_support::call;
using test_support::call_json;

// Hosts the router for one chosen platform in its own application, so the macOS behaviour can be
// exercised on any system.
struct PermissionApp {
  explicit PermissionApp(Platform p) { app.include(permissions_router(p)); }
  json::value get() { return call(app, "GET", "/permissions/automation").json(); }
  json::value post(const char* path, const json::object& body) {
    return call_json(app, "POST", std::string("/permissions/automation/") + path, body).json();
  }
  net::App app;
};

TEST(PermissionRoutesTest, OtherSystemsNeedNothingAndProbeNothing) {
  halvo::testing::RecordingOsaRunner osa;
  // The handlers fetch the runner at the time of each probe, so it is enough to install the
  // recorder before the request, even when the router was built earlier.
  tools::ScopedOsaRunner scoped(osa);
  for (const auto& [p, name] : std::vector<std::pair<Platform, std::string>>{{Platform::linux, "linux"},
                                                                            {Platform::windows, "windows"}}) {
    PermissionApp a(p);
    EXPECT_EQ(a.get(), (json::object{{"platform", name}, {"all_required_granted", true}}));
    EXPECT_EQ(a.post("test", {{"app", "safari"}}), (json::object{{"platform", name}, {"granted", true}, {"tested", false}}));
    EXPECT_EQ(a.post("fix", {{"action", "chrome_js"}}), (json::object{{"ok", false}, {"error", "Not macOS"}}));
    // A missing field is still a 422 here, which pins validation ahead of the platform answer.
    EXPECT_EQ(call_json(a.app, "POST", "/permissions/automation/test", json::object{}).status, 422);
    EXPECT_EQ(call_json(a.app, "POST", "/permissions/automation/fix", json::object{{"app", "x"}}).status, 422);
  }
  // Covers both platforms and every request above: not one script may have been run.
  EXPECT_TRUE(osa.calls.empty());
}

TEST(PermissionRoutesTest, MacProbesEachGrantWithoutStartingClosedApps) {
  PermissionApp mac(Platform::macos);
  {
    halvo::testing::RecordingOsaRunner osa;
    tools::ScopedOsaRunner scoped(osa);
    // The first pattern matches the running query of Chrome and of Safari alike, so both count as
    // closed.
    osa.answer("contains \"", "false").answer("frontmost is true", "Finder");
    const json::value all = mac.get();
    // Closed applications report null, and null must not spoil the overall verdict.
    EXPECT_EQ(all.at("all_required_granted"), true);
    EXPECT_EQ(all.at("accessibility"), (json::object{{"granted", true}, {"tested", true}}));
    for (const char* app : {"google_chrome", "safari"}) {
      EXPECT_EQ(all.at("automation").at(app), (json::object{{"granted", nullptr}, {"tested", false}, {"running", false}}));
    }
    EXPECT_EQ(all.at("chrome_js"), (json::object{{"enabled", nullptr}, {"tested", false}, {"running", false}}));
    // Each of the four checks begins with one probe. Run one after another they would never exceed
    // one in flight, so four proves that they overlap.
    EXPECT_GE(osa.max_in_flight, 4);
    for (const auto& c : osa.calls) {
      EXPECT_EQ(c.track_as, "permissions.osascript");
      EXPECT_EQ(c.timeout_s, 5);
    }
  }
  {
    halvo::testing::RecordingOsaRunner osa;
    tools::ScopedOsaRunner scoped(osa);
    // Safari's own answer is registered ahead of the general "contains" pattern, which matches the
    // same script; the running=true expected below depends on the specific one being used.
    osa.answer("contains \"Safari\"", "true")
        .fail("tell application \"Safari\" to return count of windows", "execution error: osascript is not allowed to send Apple events to Safari. (-1743)")
        .answer("contains \"", "false");
    const json::value all = mac.get();
    EXPECT_EQ(all.at("automation").at("safari"),
              (json::object{{"granted", false}, {"tested", true}, {"running", true}, {"error", nullptr}}));
    // Safari's explicit false is enough on its own to turn the verdict, whatever the other checks
    // say.
    EXPECT_EQ(all.at("all_required_granted"), false);
    // The single-application route must give the same check result, with the requested key added.
    EXPECT_EQ(mac.post("test", {{"app", "safari"}}),
              (json::object{{"app", "safari"}, {"granted", false}, {"tested", true}, {"running", true}, {"error", nullptr}}));
  }
  halvo::testing::RecordingOsaRunner osa;
  tools::ScopedOsaRunner scoped(osa);
  osa.answer("contains \"", "false");
  EXPECT_EQ(mac.post("test", {{"app", "opera"}}),
            (json::object{{"error", "Unknown app: opera"}, {"granted", nullptr}, {"tested", false}}));
  EXPECT_EQ(mac.post("fix", {{"action", "chrome_js"}}), (json::object{{"ok", false}, {"error", "Chrome is not running"}}));
  // The unknown application ran no script, and the Chrome fix stopped after asking whether Chrome
  // was running, which leaves one call.
  EXPECT_EQ(osa.calls.size(), 1u);
  // An unknown action is answered in the body with ok=false and names the action.
  EXPECT_EQ(mac.post("fix", {{"action", "reboot"}}), (json::object{{"ok", false}, {"error", "Unknown action: reboot"}}));
}

}  // namespace
}  // namespace vexo::routers
