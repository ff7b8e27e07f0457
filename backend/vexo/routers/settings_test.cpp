// The settings, API-key and workspace routes on the process-wide settings and a real database.
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "vexo/config/child_env.h"
#include "testing/scoped_env.h"
#include "testing/stub_cloud.h"
#include "vexo/routers/routers.h"
#include "vexo/routers/settings_routes.h"
#include "vexo/routers/test_support.h"

namespace vexo::routers {
namespace {

using namespace test_support;
using halvo::testing::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::Not;

// Each test drives the router through an app of its own and then looks at the outcome from up to
// three sides: the reply, the live settings object and the rows in the database. The settings
// outlive a single test, so SetUp wipes the process data before anything else.
class SettingsRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wipe_process_data();
    // HOME points into the test's own folder, so a "~" in a workspace path and the refusal of the
    // home folder are both checked against a known path.
    home_.emplace("HOME", (process_base() / "home").string());
    fs::create_directories(process_base() / "home");
    app_.include(settings_router());
  }
  // Returns a reference to the live object, so a value read through it after a request is the new
  // one. A test that compares with an earlier state has to take a copy first.
  config::Settings& s() { return config::settings(); }
  std::size_t stored_rows() {
    auto session = database::get_session();
    // COUNT(*) yields one row even for an empty table, so the first column can be read after a
    // single step.
    auto st = session.prepare("SELECT COUNT(*) FROM appsetting");
    st.step();
    return static_cast<std::size_t>(st.column_int(0));
  }
  Reply patch(const std::string& body) { return call(app_, "PATCH", "/settings", body); }
  // Every write of the app settings fails as on a full disk, or works again.
  static void fail_writes(bool on) {
    // The trigger belongs to the database schema and not to this connection, so the session a
    // route opens later meets it too. It aborts inserts only. Switching off drops the trigger by
    // name without IF EXISTS, so it has to follow a call that switched it on.
    auto session = database::get_session();
    session
        .prepare(on ? "CREATE TRIGGER full_disk BEFORE INSERT ON appsetting "
                      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"
                    : "DROP TRIGGER full_disk")
        .run();
    // Until the commit, other sessions would not see the trigger come or go.
    session.commit();
  }
  fs::path env_file() const { return process_base() / "user.env"; }

  net::App app_;
  // Optional because it is built in SetUp; it then lasts as long as the fixture, through the whole
  // test body.
  std::optional<ScopedEnv> home_;
};

// A value that is well typed but not accepted does not fail the request: the status stays 200, the
// field is missing from `updated` and the setting keeps its value. Numbers out of range are moved
// to the nearest limit instead, and the reply names the value in force, not the one sent.
TEST_F(SettingsRoutesTest, PatchAppliesClampsAndSkipsRefusedValues) {
  const fs::path d1 = process_base() / "extra1";
  const fs::path d2 = process_base() / "extra2";
  // Both folders have to exist before the requests run, since the directory list drops entries
  // that do not.
  fs::create_directories(d1);
  fs::create_directories(d2);
  struct Case {
    std::string body;
    // Parsed before it is compared with the reply, but also compared as plain text with "{}" to
    // decide whether rows are expected. A case that applies nothing must therefore spell it
    // exactly that way.
    std::string updated;  // the reply's `updated`
    std::function<void(const config::Settings&)> check;
  };
  // A reply can name more than the body did: "always_on" also reports `audio_active` and
  // `transcription_mode`, while "off" reports itself alone. An empty result still counts as
  // applied: a directory list whose entries are all dropped is stored as "" and appears in
  // `updated`.
  const Case cases[] = {
      {R"({"camera_mode":"sideways"})", "{}",
       [](auto& st) { EXPECT_EQ(st.CAMERA_MODE, "on_demand"); }},
      {R"({"theme":null,"language":null})", "{}", [](auto& st) { EXPECT_EQ(st.THEME, "dark"); }},
      {R"({"wake_word_threshold":1.7})", R"({"wake_word_threshold":1.0})",
       [](auto& st) { EXPECT_EQ(st.WAKE_WORD_THRESHOLD, 1.0); }},
      {R"({"wake_word_threshold":-2})", R"({"wake_word_threshold":0.0})",
       [](auto& st) { EXPECT_EQ(st.WAKE_WORD_THRESHOLD, 0.0); }},
      {R"({"wake_word_listen_timeout":2})", R"({"wake_word_listen_timeout":5})",
       [](auto& st) { EXPECT_EQ(st.WAKE_WORD_LISTEN_TIMEOUT, 5); }},
      {R"({"wake_word_listen_timeout":"99"})", R"({"wake_word_listen_timeout":60})",
       [](auto& st) { EXPECT_EQ(st.WAKE_WORD_LISTEN_TIMEOUT, 60); }},
      {R"({"halvo_polling_interval_seconds":1,"task_polling_interval_seconds":500})",
       R"({"halvo_polling_interval_seconds":5,"task_polling_interval_seconds":120})",
       [](auto& st) {
         // The two intervals are pulled in from opposite sides: 1 is raised to the lower limit 5,
         // and 500 is lowered to the upper limit 120.
         EXPECT_EQ(st.HALVO_POLLING_INTERVAL_SECONDS, 5);
         EXPECT_EQ(st.TASK_POLLING_INTERVAL_SECONDS, 120);
       }},
      {R"({"default_model":"gpt-4o"})", R"({"default_model":"gpt-4o"})",
       [](auto& st) { EXPECT_EQ(st.DEFAULT_MODEL, "gpt-4o"); }},
      // The default itself is offered by the catalogue, so the interface can set it back.
      {R"({"default_model":"claude-sonnet-4-5"})", R"({"default_model":"claude-sonnet-4-5"})",
       [](auto& st) { EXPECT_EQ(st.DEFAULT_MODEL, "claude-sonnet-4-5"); }},
      {R"({"default_model":"llama-70b"})", "{}",
       [](auto& st) { EXPECT_EQ(st.DEFAULT_MODEL, "claude-sonnet-4-5"); }},
      {R"({"language":"de","theme":"light","default_browser":"lynx","filesystem_mode":"full"})",
       R"({"theme":"light","filesystem_mode":"full"})",
       [](auto& st) {
         // Refusal works field by field: "de" and "lynx" are skipped while the theme and the
         // filesystem mode of the same body take effect.
         EXPECT_EQ(st.LANGUAGE, "system");
         EXPECT_EQ(st.DEFAULT_BROWSER, "system");
       }},
      {R"({"tool_models":{"terminal":"gpt-4o","painting":"x"}})",
       R"({"tool_models":{"terminal":"gpt-4o"}})",
       [](auto& st) { EXPECT_EQ(st.TOOL_MODELS, R"({"terminal":"gpt-4o"})"); }},
      {R"({"extra_allowed_directories":"relative/dir, /no/such/dir"})",
       R"({"extra_allowed_directories":""})",
       [](auto& st) { EXPECT_EQ(st.EXTRA_ALLOWED_DIRECTORIES, ""); }},
      {R"({"extra_allowed_directories":" )" + d1.string() + " ,, " + d2.string() + R"( "})",
       R"({"extra_allowed_directories":")" + d1.string() + "," + d2.string() + R"("})",
       [&](auto& st) { EXPECT_EQ(st.EXTRA_ALLOWED_DIRECTORIES, d1.string() + "," + d2.string()); }},
      {R"({"quick_chat_commands":[{"trigger":"  hi  ","action":"say hi"},{"trigger":"  ","action":"x"},{"trigger":"t","action":""},{"action":"no trigger"}]})",
       R"({"quick_chat_commands":[{"trigger":"hi","action":"say hi"}]})",
       [](auto& st) {
         // The trigger is trimmed before it is judged, so "  hi  " is kept as "hi" and the blank
         // one is dropped. Entries with an empty action or without a trigger go too, leaving one
         // of four, which is stored as JSON text.
         EXPECT_EQ(st.QUICK_CHAT_COMMANDS, R"([{"trigger":"hi","action":"say hi"}])");
       }},
      {R"({"elevenlabs_voice_id":""})", R"({"elevenlabs_voice_id":""})",
       [](auto& st) { EXPECT_EQ(st.ELEVENLABS_VOICE_ID, ""); }},
      {R"({"dev_mode":"true","recap_aec_enabled":0,"mic_device_label":"USB"})",
       R"({"dev_mode":true,"mic_device_label":"USB","recap_aec_enabled":false})",
       [](auto& st) {
         // The string "true" and the number 0 are accepted as booleans, and the reply carries real
         // booleans in their place.
         EXPECT_TRUE(st.DEV_MODE);
         EXPECT_FALSE(st.RECAP_AEC_ENABLED);
       }},
      {R"({"audio_mode":"always_on"})",
       R"({"audio_mode":"always_on","audio_active":true,"transcription_mode":"none"})",
       [](auto& st) { EXPECT_EQ(st.AUDIO_MODE, "always_on"); }},
      {R"({"audio_mode":"off"})", R"({"audio_mode":"off"})",
       [](auto& st) { EXPECT_EQ(st.AUDIO_MODE, "off"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Every case starts from the defaults and an empty table. Without this, the rows saved by one
    // case would break the zero-row check of a later one.
    wipe_process_data();
    auto r = patch(c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), json::parse(R"({"updated":)" + c.updated + R"(,"success":true})"));
    c.check(s());
    // Saved to the database exactly when something was applied.
    EXPECT_EQ(stored_rows(), c.updated == "{}" ? 0u : config::APP_SETTINGS.size());
  }
}

// The sent map is merged into the stored one and does not replace it: the second patch names only
// "terminal", yet "voice" stays. An empty id is the way to take an entry out, and the reply shows
// the whole map after the merge.
TEST_F(SettingsRoutesTest, ToolModelsEntryIsRemovedByAnEmptyId) {
  patch(R"({"tool_models":{"terminal":"gpt-4o","voice":"gpt-5-mini"}})");
  auto r = patch(R"({"tool_models":{"terminal":""}})");
  EXPECT_EQ(r.json().at("updated"), json::parse(R"({"tool_models":{"voice":"gpt-5-mini"}})"));
  EXPECT_EQ(s().get_tool_models(), json::parse(R"({"voice":"gpt-5-mini"})").as_object());
}

// Unlike a refused value, a wrong type rejects the whole request. The object bodies also carry a
// valid theme, so a field applied before the rest had been checked would show up in the assertions
// at the end.
TEST_F(SettingsRoutesTest, InvalidTypesAreRefusedBeforeAnythingApplies) {
  for (const char* body :
       {R"({"theme":"light","dev_mode":"maybe"})",
        R"({"theme":"light","tool_models":{"terminal":5}})",
        R"({"theme":"light","quick_chat_commands":["x"]})",
        R"({"theme":"light","quick_chat_commands":[{"trigger":1,"action":"a"}]})",
        R"({"theme":"light","wake_word_threshold":"abc"})",
        R"({"theme":"light","workspace_dir":7})", R"(["theme"])"}) {
    auto r = patch(body);
    EXPECT_EQ(r.status, 422) << body;
  }
  // Whole numbers beyond 64 bits name their field.
  for (const char* field : {"wake_word_listen_timeout", "halvo_polling_interval_seconds",
                            "task_polling_interval_seconds"}) {
    // The first number is 2^63, one more than a signed 64-bit integer can hold; the second is 2^64
    // - 1, the largest unsigned one; the third lies below -2^63. They are refused and not clamped,
    // although "99" for the listen timeout is clamped to 60.
    for (const char* n : {"9223372036854775808", "18446744073709551615", "-1e19"}) {
      const std::string body =
          std::string(R"({"theme":"light",")") + field + R"(":)" + n + "}";
      auto r = patch(body);
      ASSERT_EQ(r.status, 422) << body;
      // `loc` leads from the body to the field, so a client can tell which of the sent fields was
      // wrong.
      EXPECT_EQ(r.json().at("detail").at(0).at("loc"), json::array({"body", field})) << body;
    }
  }
  // Checked once, after both loops: nothing is wiped between the requests, so a change left by any
  // of them would still be here.
  EXPECT_EQ(s().THEME, "dark");
  EXPECT_EQ(stored_rows(), 0u);
}

// Choosing a workspace creates its "documents" and "applications" folders and points DOCUMENTS_DIR
// and PROJECTS_DIR at them. Both routes that can change the workspace, the settings patch and the
// move, have to refuse the same paths for the same reasons.
TEST_F(SettingsRoutesTest, WorkspaceIsCreatedAndRefusedWhereAResetWouldTakeUserFiles) {
  const fs::path ws = process_base() / "new-ws";
  auto r = patch(R"({"workspace_dir":")" + ws.string() + R"("})");
  ASSERT_EQ(r.status, 200);
  // `documents_dir` is reported although the request did not name it, because it follows from the
  // workspace.
  EXPECT_EQ(r.json().at("updated"),
            json::parse(R"({"workspace_dir":")" + ws.string() + R"(","documents_dir":")" +
                        (ws / "documents").string() + R"("})"));
  EXPECT_TRUE(fs::is_directory(ws / "documents"));
  EXPECT_TRUE(fs::is_directory(ws / "applications"));
  EXPECT_EQ(s().PROJECTS_DIR, ws / "applications");

  struct Refusal {
    std::string path;
    // The bare reason. The move route returns it unchanged as `error`, while the settings route
    // puts "Invalid workspace_dir: " in front.
    std::string detail;
  };
  // A path is judged by the folder it leads to and not by its spelling: a trailing slash still
  // means the home folder, and the data directory followed by ".." still means its parent. The NUL
  // is added as a one-character string because a literal would end at it.
  const Refusal refusals[] = {
      {"/", "The workspace cannot be the root folder"},
      {(process_base() / "home").string(), "The workspace cannot be the home folder itself"},
      {(process_base() / "home/").string(), "The workspace cannot be the home folder itself"},
      {process_base().string(), "The workspace cannot be a folder that holds the data directory"},
      {s().DATA_DIR.string(), "The workspace cannot be a folder that holds the data directory"},
      {(s().DATA_DIR / "..").string(),
       "The workspace cannot be a folder that holds the data directory"},
      {(process_base() / "cut").string() + std::string(1, '\0') + "/etc",
       "The workspace path cannot hold a NUL character"},
      {(process_base() / std::string(5000, 'w')).string(),
       "The workspace path is longer than the system's path limit"},
  };
  for (const auto& c : refusals) {
    // The body is built as a JSON object so that the NUL gets escaped on the way. The theme next
    // to the path is valid and must not be applied, as the check after the loops shows.
    auto refused = call_json(app_, "PATCH", "/settings",
                             json::object{{"theme", "light"}, {"workspace_dir", c.path}});
    EXPECT_EQ(refused.status, 400) << c.path;
    EXPECT_EQ(refused.json(), json::value({{"detail", "Invalid workspace_dir: " + c.detail}}))
        << c.path;
    // The same refusal comes back here as a `success` of false with the reason in the body, not as
    // the "detail" of an error reply.
    auto moved = call_json(app_, "POST", "/workspace/move", json::object{{"new_path", c.path}});
    EXPECT_EQ(moved.json(), json::value({{"success", false}, {"error", c.detail}})) << c.path;
  }
  // A lone "~" stands for the home folder itself, "work" is relative and " " is blank, while the
  // last two lie in system folders. Only the start of the message is compared, which leaves the
  // reason open for each.
  for (const char* path : {"~", "work", " ", "/etc/halvo", "/lib64"}) {
    auto refused = patch(R"({"theme":"light","workspace_dir":")" + std::string(path) + R"("})");
    EXPECT_EQ(refused.status, 400) << path;
    EXPECT_THAT(std::string(refused.json().at("detail").as_string()),
                ::testing::StartsWith("Invalid workspace_dir: The workspace "))
        << path;
  }
  EXPECT_EQ(s().THEME, "dark");
  // Still the folder set at the top of the test, so none of the refused paths replaced it.
  EXPECT_EQ(s().WORKSPACE_DIR, ws);
  // File calls of the operating system end a path at the first NUL, so a path passed on unchecked
  // would have created "cut" here.
  EXPECT_FALSE(fs::exists(process_base() / "cut"));
  // Within the limit as written, beyond it once "~" is the home folder.
  auto home_long = call_json(app_, "PATCH", "/settings",
                             json::object{{"workspace_dir", "~/" + std::string(4090, 'w')}});
  // "~/" and 4090 letters make 4092 bytes, just under the 4096 that Linux allows. Putting the home
  // folder in place of "~" takes it over, so the length has to be measured after that step and not
  // only on the text as sent.
  EXPECT_EQ(home_long.json(),
            json::value({{"detail", "Invalid workspace_dir: The workspace path is longer than "
                                    "the system's path limit"}}));
  // A folder inside the home folder is fine.
  EXPECT_EQ(
      patch(R"({"workspace_dir":")" + (process_base() / "home/Work").string() + R"("})").status,
      200);
}

TEST_F(SettingsRoutesTest, AppSettingsSurviveARestart) {
  auto r =
      patch(R"({"theme":"light","wake_word_threshold":0.7,"tool_models":{"github":"gpt-4o"},)"
            R"("quick_chat_commands":[{"trigger":"t","action":"a"}],"onboarding_complete":true,)"
            R"("workspace_dir":")" +
            (process_base() / "ws2").string() + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;

  // A new process: settings built from the same environment, then the stored rows applied.
  auto fresh = config::Settings::build(base_env(), process_base() / "program");
  // Shows that the environment alone gives the default, so the light theme below can only have
  // come from the stored rows.
  EXPECT_EQ(fresh.THEME, "dark");
  database::load_app_settings_from_db(database::engine(), fresh);
  EXPECT_EQ(fresh.THEME, "light");
  EXPECT_EQ(fresh.WAKE_WORD_THRESHOLD, 0.7);
  EXPECT_EQ(fresh.get_tool_models(), json::parse(R"({"github":"gpt-4o"})").as_object());
  EXPECT_EQ(fresh.QUICK_CHAT_COMMANDS, R"([{"trigger":"t","action":"a"}])");
  EXPECT_TRUE(fresh.ONBOARDING_COMPLETE);
  EXPECT_EQ(fresh.WORKSPACE_DIR, process_base() / "ws2");
  // Worked out again from the stored workspace when the rows are loaded.
  EXPECT_EQ(fresh.DOCUMENTS_DIR, process_base() / "ws2/documents");
  // Compares the full export of both objects, which also catches a setting that is saved but does
  // not read back the same.
  EXPECT_EQ(fresh.export_app_settings(), s().export_app_settings());
}

TEST_F(SettingsRoutesTest, WorkspaceTakesTheHomeFolderForItsTilde) {
  const fs::path home = process_base() / "home";
  auto r = patch(R"({"workspace_dir":"~/Work"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("updated").at("workspace_dir"), json::value((home / "Work").string()));
  EXPECT_EQ(s().WORKSPACE_DIR, home / "Work");
  EXPECT_EQ(s().DOCUMENTS_DIR, home / "Work/documents");
  EXPECT_TRUE(fs::is_directory(home / "Work/applications"));
  // If the tilde were taken literally, the path would be relative and a folder named "~" would
  // appear in the working directory.
  EXPECT_FALSE(fs::exists(fs::current_path() / "~"));
  EXPECT_EQ(call(app_, "GET", "/settings").json().at("workspace_dir"),
            json::value((home / "Work").string()));

  // Stored rows are taken the same way; one that is not absolute after it is ignored.
  for (const auto& [stored, expected] :
       {std::pair<std::string, fs::path>{"~/Stored", home / "Stored"},
        {"relative/folder", s().WORKSPACE_DIR},
        {"~", s().WORKSPACE_DIR}}) {
    auto fresh = config::Settings::build(base_env(), process_base() / "program");
    // Gives the new object a known workspace first, so that an ignored row shows as this value
    // left unchanged.
    fresh.set_workspace(s().WORKSPACE_DIR);
    fresh.apply_app_settings(json::object{{"workspace_dir", stored}});
    // A lone "~" does become an absolute path, but that path is the home folder itself, which is
    // not accepted as a workspace from a stored row any more than from a request.
    EXPECT_EQ(fresh.WORKSPACE_DIR, expected) << stored;
    EXPECT_EQ(fresh.DOCUMENTS_DIR, expected / "documents") << stored;
  }
}

TEST_F(SettingsRoutesTest, AFailedSaveLeavesTheRunningValuesAsTheyWere) {
  // A copy and not a reference; a reference would follow the live object and make the comparisons
  // below pass whatever the request did.
  const config::Settings before = s();
  fail_writes(true);
  // Inside the home folder and acceptable as a workspace, so the request gets past the path checks
  // and fails at the save.
  const fs::path ws = process_base() / "home/Elsewhere";
  auto r = patch(R"({"theme":"light","wake_word_listen_timeout":30,"dev_mode":true,)"
                 R"("tool_models":{"github":"gpt-4o"},"workspace_dir":")" +
                 ws.string() + R"("})");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(s().export_app_settings(), before.export_app_settings());
  // The two folders derived from the workspace are compared as well, since a partial rollback
  // could leave them pointing into the new one.
  EXPECT_EQ(s().DOCUMENTS_DIR, before.DOCUMENTS_DIR);
  EXPECT_EQ(s().PROJECTS_DIR, before.PROJECTS_DIR);
  EXPECT_EQ(call(app_, "GET", "/settings").json().at("theme"), "dark");
  EXPECT_EQ(stored_rows(), 0u);

  fail_writes(false);
  ASSERT_EQ(patch(R"({"theme":"light"})").status, 200);
  EXPECT_EQ(s().THEME, "light");
  // The next successful patch must not bring along values from the failed one: the listen timeout
  // of 30 sent earlier has to be gone, not waiting to be saved.
  EXPECT_EQ(s().WAKE_WORD_LISTEN_TIMEOUT, before.WAKE_WORD_LISTEN_TIMEOUT);
  EXPECT_GT(stored_rows(), 0u);
}

TEST_F(SettingsRoutesTest, APatchWhoseWorkspaceCannotBeMadeAppliesNoneOfItsFields) {
  const config::Settings before = s();
  write_file(process_base() / "plain-file", "a file, not a folder");
  // The path is absolute and breaks none of the workspace rules, but its parent is a plain file,
  // so no folder can be created there. That makes the answer a 500 and not the 400 of a refused
  // path.
  const fs::path ws = process_base() / "plain-file/ws";
  auto r = call_json(app_, "PATCH", "/settings",
                     json::object{{"theme", "light"},
                                  {"dev_mode", true},
                                  {"wake_word_listen_timeout", 30},
                                  {"workspace_dir", ws.string()}});
  EXPECT_EQ(r.status, 500) << r.body;
  // The theme, dev mode and timeout are valid and come before the workspace in the body, yet none
  // of them may stay in force once creating the folder has failed.
  EXPECT_EQ(s().export_app_settings(), before.export_app_settings());
  EXPECT_EQ(s().DOCUMENTS_DIR, before.DOCUMENTS_DIR);
  EXPECT_EQ(call(app_, "GET", "/settings").json().at("theme"), "dark");
  EXPECT_EQ(stored_rows(), 0u);
}

TEST_F(SettingsRoutesTest, AMoveThatCannotBeSavedLeavesTheRunningWorkspace) {
  const config::Settings before = s();
  const fs::path target = process_base() / "moved";
  fail_writes(true);
  auto r = call_json(app_, "POST", "/workspace/move", json::object{{"new_path", target.string()}});
  // A failed save is a server error here, unlike a refused path or a failed copy, which this route
  // reports through `success` and `error`.
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(s().WORKSPACE_DIR, before.WORKSPACE_DIR);
  EXPECT_EQ(s().DOCUMENTS_DIR, before.DOCUMENTS_DIR);
  EXPECT_EQ(s().PROJECTS_DIR, before.PROJECTS_DIR);
  // The settings route is asked too, so the client's view and the object in memory have to agree
  // on the old workspace.
  const auto view = call(app_, "GET", "/settings").json();
  EXPECT_EQ(view.at("workspace_dir"), json::value(before.WORKSPACE_DIR.string()));
  EXPECT_EQ(view.at("documents_dir"), json::value(before.DOCUMENTS_DIR.string()));
  EXPECT_EQ(stored_rows(), 0u);

  fail_writes(false);
  r = call_json(app_, "POST", "/workspace/move", json::object{{"new_path", target.string()}});
  EXPECT_EQ(r.json().at("success"), true) << r.body;
  EXPECT_EQ(s().WORKSPACE_DIR, target);
}

TEST_F(SettingsRoutesTest, GetSettingsFieldsInOrder) {
  // Written straight into the live object, past the patch route, so nothing here is checked,
  // trimmed or saved.
  s().QUICK_CHAT_COMMANDS = R"([{"trigger":"t","action":"a"}])";
  s().SMTP_HOST = "mail.example";
  s().HALVO_RELEASES_URL = "http://127.0.0.2:4100";
  auto r = call(app_, "GET", "/settings");
  ASSERT_EQ(r.status, 200);
  const auto o = r.json().as_object();
  std::vector<std::string> keys;
  // The JSON object is walked in the order its members were added, so the comparison covers the
  // order as well as the names. A field added to, removed from or moved within the reply needs the
  // same change in `want`.
  for (const auto& [k, v] : o) keys.emplace_back(k);
  const std::vector<std::string> want = {"default_model",
                                         "agent_mode",
                                         "terminal_require_approval",
                                         "camera_mode",
                                         "audio_mode",
                                         "wake_word_enabled",
                                         "wake_word_model",
                                         "wake_word_threshold",
                                         "wake_word_listen_timeout",
                                         "dev_mode",
                                         "elevenlabs_voice_id",
                                         "camera_active",
                                         "audio_active",
                                         "camera_available",
                                         "available_models",
                                         "configured_providers",
                                         "orbek_proxy_active",
                                         "tool_models",
                                         "tool_categories",
                                         "skills",
                                         "onboarding_complete",
                                         "halvo_polling_interval_seconds",
                                         "task_polling_enabled",
                                         "task_polling_interval_seconds",
                                         "documents_dir",
                                         "workspace_dir",
                                         "document_tools",
                                         "language",
                                         "theme",
                                         "learning_activated",
                                         "default_browser",
                                         "resolved_browser",
                                         "filesystem_mode",
                                         "extra_allowed_directories",
                                         "ai_search_enabled",
                                         "quick_chat_auto_mic",
                                         "quick_chat_auto_screenshot",
                                         "quick_chat_commands",
                                         "mic_device_id",
                                         "mic_device_label",
                                         "recap_aec_enabled",
                                         "recap_headset_mode",
                                         "releases_url"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(o.at("tool_categories"),
            json::parse(R"(["terminal","web_search","voice","website","github","vercel"])"));
  // Email is the one skill switched on, because the SMTP host was set above; the others have
  // nothing configured.
  EXPECT_EQ(o.at("skills"),
            json::parse(R"({"email":true,"phone":false,"telegram":false,)"
                        R"("voice":false,"azure_speech":false,"github":false,"vercel":false})"));
  EXPECT_EQ(o.at("quick_chat_commands"), json::parse(R"([{"trigger":"t","action":"a"}])"));
  // The browser setting is still at its default, "system", and this is what it resolves to in the
  // test.
  EXPECT_EQ(o.at("resolved_browser"), "playwright");
  EXPECT_EQ(o.at("releases_url"), "http://127.0.0.2:4100");
  EXPECT_EQ(o.at("documents_dir").as_string(), s().DOCUMENTS_DIR.string());
  for (const auto& p : o.at("configured_providers").as_object()) EXPECT_FALSE(p.value().as_bool());
  // Searches the serialized text for the start of the xlsx entry and leaves the value of
  // `available` open.
  EXPECT_THAT(json::serialize(o.at("document_tools")), HasSubstr(R"("xlsx":{"available")"));
}

// The providers and the skills a sign-in lends follow the account from one read to the next.
TEST_F(SettingsRoutesTest, SigningInMarksEveryProviderConfigured) {
  llm::StubCloud cloud;
  bool signed_in = false;
  // The lambda holds a reference to the flag, so changing the flag changes the stub's answer
  // without setting it up again.
  cloud.script.is_signed_in = [&] { return signed_in; };
  // The second false matters as much as the true: an answer remembered from the signed-in read
  // would fail here.
  for (const bool in : {false, true, false}) {
    signed_in = in;
    const auto o = call(app_, "GET", "/settings").json().as_object();
    // The loop below would pass without checking anything if the list were empty.
    ASSERT_FALSE(o.at("configured_providers").as_object().empty());
    for (const auto& p : o.at("configured_providers").as_object()) EXPECT_EQ(p.value().as_bool(), in);
    EXPECT_EQ(o.at("skills").at("github").as_bool(), in);
  }
}

TEST_F(SettingsRoutesTest, VoicesWithoutAKeyAreEmpty) {
  auto r = call(app_, "GET", "/voices");
  // A missing key is not an error: the list is empty, and the voice in the settings is still
  // named.
  EXPECT_EQ(r.json(), json::parse(R"({"voices":[],"current_voice_id":"XZYCMCKs0kk1lmAYcYpH"})"));
}

// ---- API keys ----

TEST_F(SettingsRoutesTest, ApiKeyStatusReadsTheFileAndTheSettings) {
  auto none = call(app_, "GET", "/api-keys").json();
  EXPECT_EQ(none.at("in_file").as_object().size(), 12u);
  // The region can be sent to the PUT route along with the keys, but the status does not list it
  // as one.
  EXPECT_FALSE(none.at("in_file").as_object().contains("azure_speech_region"));
  EXPECT_FALSE(none.at("needs_restart").as_bool());

  // Only the GitHub line counts as a key. The first two have an empty or blank value, the Vercel
  // line is commented out, "XGITHUB_TOKEN" merely ends in a known name, and the last has a blank
  // before its equals sign.
  write_file(env_file(),
             "OPENAI_API_KEY=\nANTHROPIC_API_KEY=   \nGITHUB_TOKEN=ghp\n #VERCEL_TOKEN=v\n"
             "XGITHUB_TOKEN=1\nNEON_API_KEY =n");
  auto r = call(app_, "GET", "/api-keys").json();
  EXPECT_EQ(r.at("in_file").at("openai"), false);
  EXPECT_EQ(r.at("in_file").at("anthropic"), false);
  EXPECT_EQ(r.at("in_file").at("github"), true);
  EXPECT_EQ(r.at("in_file").at("vercel"), false);
  EXPECT_EQ(r.at("in_file").at("neon_api_key"), false);
  EXPECT_EQ(r.at("loaded").at("github"), false);
  // The GitHub key is in the file but not in the running settings, and that difference is what
  // calls for a restart.
  EXPECT_TRUE(r.at("needs_restart").as_bool());
}

TEST_F(SettingsRoutesTest, PutApiKeysWritesTheFileAndTheChildrensEnvironment) {
  // Unset at the start, so that the getenv check further down can tell whether the request changed
  // the process environment.
  ScopedEnv openai("OPENAI_API_KEY", std::nullopt);
  ScopedEnv region("AZURE_SPEECH_REGION", std::nullopt);
  // Every replacement of the file is a rename into its folder (the moves from the temporary
  // names keep the kernel from folding two alike events into one).
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // The watch is on the folder because a rename puts a different file under the name; a watch on
  // the old file would not report the new one arriving.
  ASSERT_GE(::inotify_add_watch(watch, env_file().parent_path().c_str(),
                                IN_MOVED_FROM | IN_MOVED_TO),
            0);
  // After the raw string and the JSON escape, the key holds a single backslash. The empty and the
  // null value are passed over, so two lines are written.
  auto r = call(
      app_, "PUT", "/api-keys",
      R"({"openai":"sk-new\\value","github":"","anthropic":null,"azure_speech_region":"northeurope"})");
  ASSERT_EQ(r.status, 200) << r.body;
  int replacements = 0;
  // The buffer is read through inotify_event pointers and so needs that type's alignment.
  alignas(inotify_event) char events[4096];
  // The descriptor does not block, so once the queue is empty read returns -1 and the loop ends.
  for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(events + at);
      // Events for the temporary name share the buffer, so only moves onto the key file's own name
      // are counted. `len` is 0 when an event carries no name.
      if ((e->mask & IN_MOVED_TO) && e->len && env_file().filename() == e->name) ++replacements;
      // Records vary in size: a fixed header, then `len` bytes of name with its padding.
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  ::close(watch);
  EXPECT_EQ(replacements, 1) << "both keys go in with one replacement";
  EXPECT_EQ(
      r.json(),
      json::parse(R"({"updated":true,"message":"API keys saved and active. No restart needed."})"));
  EXPECT_EQ(read_file(env_file()), "OPENAI_API_KEY=sk-new\\value\nAZURE_SPEECH_REGION=northeurope");
  // The file holds secrets, so only its owner may read or write it.
  EXPECT_EQ(fs::status(env_file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(config::child_environment().get("OPENAI_API_KEY"), "sk-new\\value");
  // The process environment is never changed while threads may read it.
  EXPECT_EQ(::getenv("OPENAI_API_KEY"), nullptr);
  // The running settings take the new values at once, which is why the message can say that no
  // restart is needed.
  EXPECT_EQ(s().OPENAI_API_KEY, "sk-new\\value");
  EXPECT_EQ(s().AZURE_SPEECH_REGION, "northeurope");

  auto status = call(app_, "GET", "/api-keys");
  // The status tells whether a key is there and must not repeat any of it.
  EXPECT_THAT(status.body, Not(HasSubstr("sk-new")));
  EXPECT_EQ(status.json().at("in_file").at("openai"), true);
  EXPECT_EQ(status.json().at("loaded").at("openai"), true);
  EXPECT_FALSE(status.json().at("needs_restart").as_bool());

  // An empty value leaves the line alone; a second value replaces every line of its key.
  write_file(env_file(), "OPENAI_API_KEY=old\nKEEP=1\nOPENAI_API_KEY=older\n");
  fs::permissions(env_file(), fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace);
  call(app_, "PUT", "/api-keys", R"({"openai":""})");
  EXPECT_EQ(read_file(env_file()), "OPENAI_API_KEY=old\nKEEP=1\nOPENAI_API_KEY=older\n");
  call(app_, "PUT", "/api-keys", R"({"openai":"sk-2"})");
  EXPECT_EQ(read_file(env_file()), "OPENAI_API_KEY=sk-2\nKEEP=1\nOPENAI_API_KEY=sk-2\n");
}

TEST_F(SettingsRoutesTest, PutApiKeysRefusesLineBreaksAndChangesNothing) {
  ScopedEnv github("GITHUB_TOKEN", std::nullopt);
  write_file(env_file(), "KEEP=1\n");
  // A valid GitHub key comes first each time, so writing the values one by one as they are checked
  // would leave it behind. A line break matters because the file has one entry per line: the first
  // body would add a line "INJECTED=1".
  for (const char* body :
       {R"({"github":"ok","openai":"sk\nINJECTED=1"})", R"({"github":"ok","openai":"sk\r"})",
        R"({"github":"ok","openai":"sk\u0000x"})"}) {
    auto r = call(app_, "PUT", "/api-keys", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(
        r.json(),
        json::parse(
            R"({"detail":"The value of openai must not contain a line break or NUL character"})"));
  }
  EXPECT_EQ(read_file(env_file()), "KEEP=1\n");
  // The file, the environment for child processes and the running settings are checked in turn, as
  // a successful request updates all three.
  EXPECT_EQ(config::child_environment().get("GITHUB_TOKEN"), std::nullopt);
  EXPECT_EQ(s().GITHUB_TOKEN, "");
  EXPECT_EQ(call(app_, "PUT", "/api-keys", R"({"openai":5})").status, 422);
}

// ---- Workspace ----

TEST_F(SettingsRoutesTest, MoveWithARelativePathChangesNothing) {
  const auto before = s().WORKSPACE_DIR;
  auto r =
      call(app_, "POST", "/workspace/move", R"({"new_path":"relative/ws","copy_content":true})");
  EXPECT_EQ(r.json(), json::parse(R"({"success":false,"error":"Path must be absolute"})"));
  EXPECT_EQ(s().WORKSPACE_DIR, before);
  EXPECT_FALSE(fs::exists("relative"));
  // Without `new_path` the body itself is invalid and gets a 422; a relative path is well formed
  // and is refused in the reply instead.
  EXPECT_EQ(call(app_, "POST", "/workspace/move", R"({"copy_content":true})").status, 422);
}

TEST_F(SettingsRoutesTest, MoveCopiesEntriesWhoseNamesAreFree) {
  // Kept as a copy, since the move changes the setting and the old folder is looked at again
  // afterwards.
  const fs::path old_ws = s().WORKSPACE_DIR;
  write_file(old_ws / "a.txt", "old a");
  write_file(old_ws / "sub/b.txt", "b");
  // Five hours in the past, so a copy stamped with the current time cannot match by chance.
  const auto mtime = fs::last_write_time(old_ws / "sub/b.txt") - std::chrono::hours(5);
  fs::last_write_time(old_ws / "sub/b.txt", mtime);
  const fs::path target = process_base() / "moved";
  write_file(target / "a.txt", "new a");

  // One item is copied: "sub" counts once, however many files it holds, and "a.txt" is left out
  // because the target already has that name.
  auto r = call_json(app_, "POST", "/workspace/move",
                     json::object{{"new_path", target.string()}, {"copy_content", true}});
  ASSERT_EQ(r.status, 200);
  // documents and applications already exist in the old workspace and in the new one.
  EXPECT_EQ(r.json(), json::parse(R"({"success":true,"workspace_dir":")" + target.string() +
                                  R"(","documents_dir":")" + (target / "documents").string() +
                                  R"(","copied_items":1})"));
  EXPECT_EQ(read_file(target / "a.txt"), "new a");
  EXPECT_EQ(read_file(target / "sub/b.txt"), "b");
  EXPECT_EQ(fs::last_write_time(target / "sub/b.txt"), mtime);
  // Despite the route's name, the old workspace keeps its files; they are copied, not moved.
  EXPECT_EQ(read_file(old_ws / "a.txt"), "old a");
  EXPECT_EQ(s().PROJECTS_DIR, target / "applications");
  auto fresh = config::Settings::build(base_env(), process_base() / "program");
  database::load_app_settings_from_db(database::engine(), fresh);
  EXPECT_EQ(fresh.WORKSPACE_DIR, target);

  // The count covers direct entries only: "a.txt", "sub", "documents" and "applications" make 4,
  // and "sub/b.txt" is not among them.
  auto info = call(app_, "GET", "/workspace/info").json();
  EXPECT_EQ(info,
            json::parse(R"({"exists":true,"item_count":4,"path":")" + target.string() + R"("})"));
}

TEST_F(SettingsRoutesTest, MoveIntoASubfolderOfTheWorkspaceDoesNotCopyItIntoItself) {
  const fs::path old_ws = s().WORKSPACE_DIR;
  write_file(old_ws / "a.txt", "a");
  // The target is itself an entry of the folder being copied. It has to be passed over, or the
  // copy would descend into the folder it is filling.
  const fs::path target = old_ws / "inner";
  auto r = call_json(app_, "POST", "/workspace/move",
                     json::object{{"new_path", target.string()}, {"copy_content", true}});
  ASSERT_EQ(r.status, 200);
  // Just "a.txt": "documents" and "applications" are already in the new workspace, and "inner" is
  // the target.
  EXPECT_EQ(r.json().at("copied_items"), 1);
  EXPECT_FALSE(fs::exists(target / "inner"));
}

TEST_F(SettingsRoutesTest, MoveStopsAtACopyFailureAndKeepsTheSettings) {
  const fs::path old_ws = s().WORKSPACE_DIR;
  // A named pipe is neither a regular file nor a folder, so copying it fails whatever rights the
  // test runs with.
  ASSERT_EQ(::mkfifo((old_ws / "pipe").c_str(), 0600), 0);
  const fs::path target = process_base() / "moved";
  auto r = call_json(app_, "POST", "/workspace/move",
                     json::object{{"new_path", target.string()}, {"copy_content", true}});
  EXPECT_EQ(r.json().at("success"), false);
  EXPECT_THAT(std::string(r.json().at("error").as_string()),
              ::testing::StartsWith("Copy failed: "));
  // The copy comes before the change of settings, so a failure leaves the old workspace in force
  // and nothing saved. Entries copied before the failure are not checked here.
  EXPECT_EQ(s().WORKSPACE_DIR, old_ws);
  EXPECT_EQ(stored_rows(), 0u);
}

TEST_F(SettingsRoutesTest, WorkspaceInfoOfAMissingFolder) {
  // Set directly, because choosing a workspace through a route would create the folder. A missing
  // folder is reported as such with a count of 0, not as an error.
  s().WORKSPACE_DIR = process_base() / "nowhere";
  EXPECT_EQ(call(app_, "GET", "/workspace/info").json(),
            json::parse(R"({"exists":false,"item_count":0,"path":")" +
                        (process_base() / "nowhere").string() + R"("})"));
}

}  // namespace
}  // namespace vexo::routers
