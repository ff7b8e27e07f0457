/*
 * Runs GlobalShortcutService against an in-memory registration facility, a fake app and a
 * temporary folder. The fixture wires them together; start() performs the startup registration,
 * after which a test calls setters or feeds key events and looks at three places: the facility's
 * active list, the JSON files in the folder and the events recorded by the app. The current
 * dictation and docs-search accelerators live outside the service and are shared by the tests, so
 * SetUp clears them first.
 */
#include "shortcuts.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_support.h"

namespace halvo::shell {
namespace {

using testing::FakeApp;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Registrations as a set of canonical texts; refuses what is listed in `refuse`.
struct FakeShortcuts : fw::GlobalShortcuts {
  std::vector<std::string> active;
  std::vector<std::string> refuse;
  // Compares canonical texts, so different spellings of one combination meet: CmdOrCtrl+Shift+KeyJ
  // is stored as Control+Shift+KeyJ. Entries in `refuse` must therefore be canonical too, and they
  // are turned away before the check for duplicates.
  fw::Status register_shortcut(const fw::Shortcut& s) override {
    std::string t = fw::to_string(s);
    if (std::count(refuse.begin(), refuse.end(), t)) return fw::make_error("taken by another");
    if (std::count(active.begin(), active.end(), t)) return fw::make_error("already registered");
    active.push_back(t);
    return fw::ok_status();
  }
  fw::Status unregister(const fw::Shortcut& s) override {
    auto it = std::find(active.begin(), active.end(), fw::to_string(s));
    if (it == active.end()) return fw::make_error("not registered");
    active.erase(it);
    return fw::ok_status();
  }
  fw::Status unregister_all() override {
    active.clear();
    return fw::ok_status();
  }
};

// Dereferences the parse result unchecked, so the text has to be a valid accelerator.
fw::Shortcut sc(const char* text) { return *fw::parse_accelerator(text); }

struct Shortcuts : ::testing::Test {
  TempDir dir;
  FakeShortcuts facility;
  FakeApp app;
  // Must stay below dir and facility: members are initialised in declaration order, and the
  // service is built from both.
  GlobalShortcutService service{facility, dir.path()};
  std::string err;

  void SetUp() override {
    // These values outlive a fixture object. Without the reset, a setter called in one test would
    // change the defaults seen by the next.
    set_current_dictation_accel("");
    set_current_docs_search_accel("");
    app.add("main");
    app.add("quick-chat");
  }
  // Captures stderr around the startup registration alone, so `err` can be compared as an exact
  // text.
  void start() {
    ::testing::internal::CaptureStderr();
    service.register_at_startup();
    err = ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(Shortcuts, DefaultsWithoutPreferenceFiles) {
  start();
  // The list keeps registration order: quick chat, dictation, docs search. It holds canonical
  // texts, while the log and the getters give the accelerator as it was written.
  EXPECT_EQ(facility.active, (std::vector<std::string>{"Control+Shift+KeyJ", "Control+Shift+KeyM",
                                                       "Control+Alt+Space"}));
  EXPECT_EQ(err,
            "[HalvoPhone] Global shortcut registered: CmdOrCtrl+Shift+KeyJ\n"
            "[HalvoPhone] Dictation shortcut registered: CmdOrCtrl+Shift+KeyM\n"
            "[HalvoPhone] Docs-search shortcut registered: CommandOrControl+Alt+Space\n");
  EXPECT_EQ(service.get_global_shortcut(), "CmdOrCtrl+Shift+KeyJ");
  EXPECT_EQ(service.get_dictation_shortcut(), "CmdOrCtrl+Shift+KeyM");
  EXPECT_EQ(service.get_docs_search_shortcut(), "CommandOrControl+Alt+Space");
}

// The three files fail in different ways: a valid accelerator that the facility refuses, an empty
// string that does not parse, and a number where a string belongs. Just the number falls back to
// the default; the other two are kept as the configured value and reported on stderr.
TEST_F(Shortcuts, SavedFilesAreUsedAtStartAndBadOnesCountAsAbsent) {
  write_file(dir / "shortcut.json", R"({"accelerator":"Alt+KeyQ"})");
  write_file(dir / "dictation_shortcut.json", R"({"accelerator":""})");
  write_file(dir / "docs_search_shortcut.json", R"({"accelerator":5})");
  facility.refuse = {"Alt+KeyQ"};
  start();
  EXPECT_NE(err.find("[HalvoPhone] Failed to register global shortcut 'Alt+KeyQ': taken by "
                     "another\n"),
            std::string::npos);
  EXPECT_NE(err.find("[HalvoPhone] Bad dictation shortcut spec: Invalid shortcut '': the "
                     "accelerator is empty\n"),
            std::string::npos);
  EXPECT_EQ(facility.active, (std::vector<std::string>{"Control+Alt+Space"}));
  EXPECT_EQ(service.get_global_shortcut(), "Alt+KeyQ");
  EXPECT_EQ(service.get_dictation_shortcut(), "");
  EXPECT_EQ(service.get_docs_search_shortcut(), "CommandOrControl+Alt+Space");
  // An empty stored value reads as the default.
  EXPECT_EQ(current_dictation_accel(), "CmdOrCtrl+Shift+KeyM");
  write_file(dir / "shortcut.json", "not json");
  // The getter reads the file again when called, so the broken content shows without another
  // start.
  EXPECT_EQ(service.get_global_shortcut(), "CmdOrCtrl+Shift+KeyJ");
}

TEST_F(Shortcuts, HandlerActsOnPressOnlyAndComparesDictationFirst) {
  start();
  service.handle(app, sc("Ctrl+Shift+KeyM"), fw::KeyState::kReleased);
  EXPECT_TRUE(app.events.empty());
  service.handle(app, sc("Ctrl+Shift+KeyM"), fw::KeyState::kPressed);
  service.handle(app, sc("Ctrl+Alt+Space"), fw::KeyState::kPressed);
  EXPECT_EQ(app.events, (std::vector<std::string>{"*:halvo-phone:toggle-dictation:null",
                                                  "*:halvo-phone:open-docs-search:null"}));
  // Two presses leave a single unminimize, show, focus run, so they do not both raise the main
  // window.
  EXPECT_EQ(app.windows["main"]->ops, (std::vector<std::string>{"unminimize", "show", "focus"}));
  app.events.clear();
  service.handle(app, sc("Ctrl+Shift+KeyJ"), fw::KeyState::kPressed);
  EXPECT_TRUE(app.windows["quick-chat"]->visible);
  EXPECT_EQ(app.events, (std::vector<std::string>{"*:quick-chat:opened:null"}));
  // The same keys toggle: quick chat was shown by the press before and is hidden by this one.
  service.handle(app, sc("Ctrl+Shift+KeyJ"), fw::KeyState::kPressed);
  EXPECT_FALSE(app.windows["quick-chat"]->visible);

  // Quick chat set to the dictation keys: the press is dictation's.
  ASSERT_TRUE(service.set_global_shortcut(app, "CmdOrCtrl+Shift+KeyM"));
  // Sharing keys with dictation did not make the setter fail, although the facility accepts a
  // combination once.
  app.events.clear();
  service.handle(app, sc("Ctrl+Shift+KeyM"), fw::KeyState::kPressed);
  EXPECT_EQ(app.events, (std::vector<std::string>{"*:halvo-phone:toggle-dictation:null"}));
}

TEST_F(Shortcuts, SetGlobalShortcutSavesCompactlyAndReregistersTheOthers) {
  start();
  auto bad = service.set_global_shortcut(app, "Ctrl+Nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid shortcut 'Ctrl+Nope': unknown key or modifier 'Nope'");
  // A text that does not parse is rejected before the existing registrations are touched, so the
  // three from startup remain.
  EXPECT_EQ(facility.active.size(), 3u);

  ASSERT_TRUE(service.set_global_shortcut(app, "Super+KeyK"));
  EXPECT_EQ(read_file(dir / "shortcut.json"), R"({"accelerator":"Super+KeyK"})");
  // Super+KeyK comes first because the setter clears the registrations, adds the new quick chat
  // keys and then puts the other two back.
  EXPECT_EQ(facility.active,
            (std::vector<std::string>{"Super+KeyK", "Control+Shift+KeyM", "Control+Alt+Space"}));

  facility.refuse = {"Alt+KeyX"};
  auto refused = service.set_global_shortcut(app, "Alt+KeyX");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to register shortcut: taken by another");
  EXPECT_TRUE(facility.active.empty());  // the others stay unregistered
  // Saving comes after a successful registration, so a refusal leaves the earlier accelerator on
  // disk.
  EXPECT_EQ(read_file(dir / "shortcut.json"), R"({"accelerator":"Super+KeyK"})");
}

TEST_F(Shortcuts, DictationAndDocsSearchSetters) {
  start();
  ASSERT_TRUE(service.set_dictation_shortcut(app, "Alt+KeyD"));
  EXPECT_EQ(read_file(dir / "dictation_shortcut.json"), R"({"accelerator":"Alt+KeyD"})");
  // The setter also updates the shared current value, and a press of the new keys below reaches
  // dictation without a restart.
  EXPECT_EQ(current_dictation_accel(), "Alt+KeyD");
  EXPECT_EQ(std::count(facility.active.begin(), facility.active.end(), "Control+Shift+KeyM"), 0);
  service.handle(app, sc("Alt+KeyD"), fw::KeyState::kPressed);
  EXPECT_EQ(app.events, (std::vector<std::string>{"*:halvo-phone:toggle-dictation:null"}));

  facility.refuse = {"Alt+KeyE"};
  auto r = service.set_docs_search_shortcut(app, "Alt+KeyE");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to register docs-search shortcut: taken by another");
  // A refusal keeps the current value and writes no file, yet the old keys are already
  // unregistered at that point.
  EXPECT_EQ(current_docs_search_accel(), "CommandOrControl+Alt+Space");
  EXPECT_EQ(std::count(facility.active.begin(), facility.active.end(), "Control+Alt+Space"), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "docs_search_shortcut.json"));

  // An empty text is an error when set, unlike an empty stored value.
  auto d = service.set_dictation_shortcut(app, "");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), "Invalid shortcut '': the accelerator is empty");
}

TEST_F(Shortcuts, UnwritableFolderKeepsTheShortcutForThisRun) {
  // The folder can't be created because its parent, dir/file, becomes a regular file on the next
  // line.
  GlobalShortcutService nowhere(facility, dir / "file" / "sub");
  write_file(dir / "file", "a file where the folder would be");
  ASSERT_TRUE(nowhere.set_global_shortcut(app, "Alt+KeyZ"));
  EXPECT_EQ(facility.active.front(), "Alt+KeyZ");
  // The setter succeeded and Alt+KeyZ is registered, but the getter goes by the file, finds none
  // and answers the default.
  EXPECT_EQ(nowhere.get_global_shortcut(), "CmdOrCtrl+Shift+KeyJ");
}

}  // namespace
}  // namespace halvo::shell
