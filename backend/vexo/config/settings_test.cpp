/*
 * Checks how a Settings object is built from environment variables and env files, how stored and
 * patched app settings change it, and what it then derives: paths, language, browser, document
 * tools and the data folder layout. Most tests write files under a temporary program or data
 * folder, call build() with a map of variables, and compare the resulting fields. Files must be
 * written before build(), because that is when they are read. Tests of refused input go through
 * refusal(), which turns the thrown error into text. Tables of cases hold the rules, and the
 * case's name or input is printed when one fails.
 */
#include "vexo/config/settings.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "testing/temp_dir.h"
#include "vexo/config/texts.h"

namespace vexo::config {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using halvo::testing::read_file;
using halvo::testing::TempDir;
using halvo::testing::write_file;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// A program folder and a data folder in a temporary directory; the environment is a map.
class SettingsTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "program"; }
  fs::path data() const { return dir_.path() / "data"; }
  Settings build(EnvMap env = {}, bool with_data_path = true) const {
    // emplace leaves an existing key alone, so a test that passes its own HALVO_PHONE_DATA_PATH,
    // even an empty one, keeps it. With false the variable is not added at all, which lets the
    // defaults and the older variable name be tested.
    if (with_data_path) env.emplace("HALVO_PHONE_DATA_PATH", data().string());
    return Settings::build(env, root());
  }
  // Gives the text of the SettingsError, or "(accepted)" when build() succeeds, so that tables can
  // compare accepted and refused input with one string check. An exception of another type is not
  // caught and fails the test.
  std::string refusal(EnvMap env) const {
    try {
      build(std::move(env));
    } catch (const SettingsError& e) {
      return e.what();
    }
    return "(accepted)";
  }
  TempDir dir_;
};

// ---- Sources and their precedence ----

TEST_F(SettingsTest, EnvFilePrecedence) {
  // For the three file fields nullptr and "" differ: nullptr writes no file, while "" writes an
  // empty one that exists.
  struct Case {
    const char* name;
    const char* electron;  // PROJECT_ROOT/.env.electron (nullptr: absent)
    const char* local;     // PROJECT_ROOT/.env.local
    const char* user;      // the file named by HALVO_PHONE_ENV_FILE (nullptr: variable unset)
    EnvMap env;
    std::string default_model;
    std::string oauth_url;
  };
  const std::string def_oauth(kDefaultOauthUrl);
  const Case cases[] = {
      {"defaults without files", nullptr, nullptr, nullptr, {}, "claude-sonnet-4-5", def_oauth},
      {".env.electron alone",
       "DEFAULT_MODEL=electron",
       nullptr,
       nullptr,
       {},
       "electron",
       def_oauth},
      {".env.local wins over .env.electron",
       "DEFAULT_MODEL=electron",
       "DEFAULT_MODEL=local",
       nullptr,
       {},
       "local",
       def_oauth},
      {"environment wins over both",
       "DEFAULT_MODEL=electron",
       "DEFAULT_MODEL=local",
       nullptr,
       {{"DEFAULT_MODEL", "environment"}},
       "environment",
       def_oauth},
      {"managed key of .env.electron wins over all",
       "HALVO_OAUTH_URL=https://managed",
       "HALVO_OAUTH_URL=https://local",
       nullptr,
       {{"HALVO_OAUTH_URL", "https://env"}},
       "claude-sonnet-4-5",
       "https://managed"},
      {"no managed override in developer mode (environment)",
       "HALVO_OAUTH_URL=https://managed",
       "HALVO_OAUTH_URL=https://local",
       nullptr,
       {{"HALVO_PHONE_DEV_MODE", "true"}},
       "claude-sonnet-4-5",
       "https://local"},
      {"no managed override in developer mode (.env.local)",
       "HALVO_OAUTH_URL=https://managed",
       "HALVO_PHONE_DEV_MODE=true\nHALVO_OAUTH_URL=https://local",
       nullptr,
       {},
       "claude-sonnet-4-5",
       "https://local"},
      {"managed key with an empty value overrides nothing",
       "HALVO_OAUTH_URL=",
       "HALVO_OAUTH_URL=https://local",
       nullptr,
       {},
       "claude-sonnet-4-5",
       "https://local"},
      {"env-file override: program folder files ignored",
       "DEFAULT_MODEL=electron\nHALVO_OAUTH_URL=https://managed",
       "DEFAULT_MODEL=local",
       "",
       {},
       "claude-sonnet-4-5",
       def_oauth},
      {"env-file override is read",
       "HALVO_OAUTH_URL=https://managed",
       "DEFAULT_MODEL=local",
       "DEFAULT_MODEL=user",
       {},
       "user",
       def_oauth},
      {"environment wins over the override file",
       nullptr,
       nullptr,
       "DEFAULT_MODEL=user",
       {{"DEFAULT_MODEL", "environment"}},
       "environment",
       def_oauth},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty program folder; otherwise a .env.local left by the case
    // before would change the result of a case that expects none.
    fs::remove_all(root());
    fs::create_directories(root());
    if (c.electron) write_file(root() / ".env.electron", c.electron);
    if (c.local) write_file(root() / ".env.local", c.local);
    EnvMap env = c.env;
    // A pointer test, not a test for text: the case with "" still writes an empty file and sets
    // the variable, which is enough to make the program folder's files ignored.
    if (c.user) {
      const fs::path user = dir_.path() / "appdata" / ".env";
      // This file lies outside root() and survives remove_all, but it only counts when the
      // variable names it, and each case that sets the variable rewrites the file first.
      write_file(user, c.user);
      env.emplace("HALVO_PHONE_ENV_FILE", user.string());
    }
    const Settings s = build(env);
    EXPECT_EQ(s.DEFAULT_MODEL, c.default_model) << c.name;
    EXPECT_EQ(s.HALVO_OAUTH_URL, c.oauth_url) << c.name;
  }
}

TEST_F(SettingsTest, LegacyEnvFileVariableAndMissingOverrideFile) {
  write_file(dir_.path() / "legacy.env", "DEFAULT_MODEL=legacy");
  write_file(root() / ".env.local", "DEFAULT_MODEL=local");
  // An empty HALVO_PHONE_ENV_FILE counts as unset, so the older name HALVOKESSA_ENV_FILE is used.
  // The .env.local written above shows that the older name also shuts out the program folder's
  // files.
  EXPECT_EQ(build({{"HALVO_PHONE_ENV_FILE", ""},
                   {"HALVOKESSA_ENV_FILE", (dir_.path() / "legacy.env").string()}})
                .DEFAULT_MODEL,
            "legacy");
  // A named file that does not exist yet means no env file, not the program folder's files.
  EXPECT_EQ(build({{"HALVO_PHONE_ENV_FILE", (dir_.path() / "absent.env").string()}}).DEFAULT_MODEL,
            "claude-sonnet-4-5");
}

TEST_F(SettingsTest, UnreadableEnvFileStopsStartUp) {
  // A directory stands in for a file that exists but cannot be read. Unlike an absent file, which
  // is accepted, this must stop start-up with a message that names the path.
  fs::create_directories(dir_.path() / "dir.env");
  const auto message = refusal({{"HALVO_PHONE_ENV_FILE", (dir_.path() / "dir.env").string()}});
  EXPECT_THAT(message, HasSubstr("Could not read env file"));
  EXPECT_THAT(message, HasSubstr("dir.env"));
}

TEST_F(SettingsTest, ManagedOverridesConvertTheirTypes) {
  // Values from the template go through the same conversion as others: "yes" becomes true for a
  // bool field. DEFAULT_MODEL is not a managed key, so here .env.local still wins over the
  // template.
  write_file(root() / ".env.electron",
             "HALVO_PHONE_DEV_MODE=yes\nSPOTIFY_CLIENT_ID=abc\nHALVO_CLIENT_ID=managed-client\n"
             "DEFAULT_MODEL=not-managed\n");
  write_file(root() / ".env.local", "DEFAULT_MODEL=local");
  const Settings s = build();
  EXPECT_TRUE(s.HALVO_PHONE_DEV_MODE);
  EXPECT_EQ(s.HALVO_CLIENT_ID, "managed-client");
  EXPECT_EQ(s.DEFAULT_MODEL, "local");
}

TEST_F(SettingsTest, TypedValuesFromTheEnvironment) {
  // All values arrive as text and are converted by the type of their field: "TRUE" shows that case
  // does not matter for a bool, and "0" means false. An unknown key is ignored without an error.
  // SOUL_DIR given directly replaces the path otherwise derived from the data folder.
  const Settings s = build({{"BACKEND_PORT", "19000"},
                            {"DEV_MODE", "TRUE"},
                            {"LSP_ENABLED", "0"},
                            {"WAKE_WORD_THRESHOLD", "0.75"},
                            {"DEFAULT_BROWSER", "chrome"},
                            {"NOT_A_SETTING", "ignored"},
                            {"SOUL_DIR", "/elsewhere/soul"}});
  EXPECT_EQ(s.BACKEND_PORT, 19000);
  EXPECT_TRUE(s.DEV_MODE);
  EXPECT_FALSE(s.LSP_ENABLED);
  EXPECT_DOUBLE_EQ(s.WAKE_WORD_THRESHOLD, 0.75);
  EXPECT_EQ(s.DEFAULT_BROWSER, "chrome");
  EXPECT_EQ(s.SOUL_DIR, fs::path("/elsewhere/soul"));
}

TEST_F(SettingsTest, TheReleaseHostIsOneOfTheCloudAddresses) {
  EXPECT_EQ(build().HALVO_RELEASES_URL, kDefaultReleasesUrl);
  const fs::path user = dir_.path() / "appdata" / ".env";
  // The line break ends the entry and is not part of the value, as the exact comparison below
  // shows.
  write_file(user, "HALVO_RELEASES_URL=http://127.0.0.2:4100\n");
  EXPECT_EQ(build({{"HALVO_PHONE_ENV_FILE", user.string()}}).HALVO_RELEASES_URL,
            "http://127.0.0.2:4100");
  // An empty value is kept: the interface then checks no feed.
  EXPECT_EQ(build({{"HALVO_PHONE_ENV_FILE", user.string()}, {"HALVO_RELEASES_URL", ""}})
                .HALVO_RELEASES_URL,
            "");
}

TEST_F(SettingsTest, EmptyWakeWordValuesMeanTheirDefaults) {
  // For these three keys an entry with nothing after the equals sign is no error, unlike
  // SMTP_PORT, whose empty value is refused in the test of bad values.
  write_file(root() / ".env.local",
             "WAKE_WORD_ENABLED=\nWAKE_WORD_THRESHOLD=\nWAKE_WORD_LISTEN_TIMEOUT=\n");
  const Settings s = build();
  EXPECT_FALSE(s.WAKE_WORD_ENABLED);
  EXPECT_DOUBLE_EQ(s.WAKE_WORD_THRESHOLD, 0.5);
  EXPECT_EQ(s.WAKE_WORD_LISTEN_TIMEOUT, 15);
  // The environment's empty value wins over the file's value, and means the default too.
  write_file(root() / ".env.local", "WAKE_WORD_THRESHOLD=0.9");
  // The result is 0.5, not the file's 0.9: the source is chosen first, and only then is the empty
  // value turned into the default.
  EXPECT_DOUBLE_EQ(build({{"WAKE_WORD_THRESHOLD", ""}}).WAKE_WORD_THRESHOLD, 0.5);
}

TEST_F(SettingsTest, BadValuesStopStartUpNamingTheKey) {
  struct Case {
    const char* key;
    const char* value;
    const char* message;
  };
  // A number too large for the field, such as 99999999999, gets the same message as plain text
  // rather than being cut down. "nan" is refused although common parsers read it as a
  // floating-point value. The choice lists are case sensitive, so "Hybrid" does not match
  // "hybrid".
  const Case cases[] = {
      {"BACKEND_PORT", "eighty", "BACKEND_PORT must be a whole number"},
      {"BACKEND_PORT", "99999999999", "BACKEND_PORT must be a whole number"},
      {"SMTP_PORT", "", "SMTP_PORT must be a whole number"},
      {"DEV_MODE", "maybe", "DEV_MODE must be true or false"},
      {"WAKE_WORD_THRESHOLD", "high", "WAKE_WORD_THRESHOLD must be a decimal number"},
      {"WAKE_WORD_THRESHOLD", "nan", "WAKE_WORD_THRESHOLD must be a decimal number"},
      {"DEFAULT_BROWSER", "firefox",
       "DEFAULT_BROWSER must be one of: system, safari, chrome, playwright"},
      {"AGENT_MODE", "Hybrid", "AGENT_MODE must be one of: hybrid, local"},
      {"FILESYSTEM_MODE", "open", "FILESYSTEM_MODE must be one of: restricted, full"},
  };
  for (const auto& c : cases) {
    // The whole message is compared, so with one bad key nothing else, such as the value, may
    // appear in it.
    EXPECT_EQ(refusal({{c.key, c.value}}), c.message) << c.key << "=" << c.value;
  }
  // Every bad key is named, the values themselves never (they may be secrets pasted by mistake).
  const auto both = refusal({{"BACKEND_PORT", "sk-secret"}, {"DEV_MODE", "sk-secret2"}});
  // Only parts are compared here, which leaves the order and the separator of the two complaints
  // open.
  EXPECT_THAT(both, HasSubstr("BACKEND_PORT"));
  EXPECT_THAT(both, HasSubstr("DEV_MODE"));
  // "sk-secret" is also the start of "sk-secret2", so this single check covers both values.
  EXPECT_THAT(both, Not(HasSubstr("sk-secret")));
  // The same checks apply to the env file.
  write_file(root() / ".env.local", "FRONTEND_PORT=x");
  EXPECT_EQ(refusal({}), "FRONTEND_PORT must be a whole number");
}

TEST_F(SettingsTest, TunnelUrlCheck) {
  struct Case {
    const char* value;
    bool accepted;
  };
  const Case cases[] = {
      {"", true},
      {"wss://tunnel.halvo.example/ws", true},
      {"WSS://TUNNEL.HALVO.EXAMPLE", true},
      {"  wss://padded.example  ", true},
      {"ws://localhost", true},
      {"ws://localhost/tunnel", true},
      {"ws://127.0.0.1:8787", true},
      {"ws://127.0.0.1:8787/tunnel/connect", true},
      {"WS://LOCALHOST:9000", true},
      {"ws://tunnel.halvo.example", false},
      {"ws://localhost.evil.example", false},
      {"ws://localhostevil:80", false},
      {"ws://localhost@evil.example", false},
      {"ws://127.0.0.1.evil.example", false},
      {"ws://127.0.0.10", false},
      {"ws://localhost:", false},
      {"ws://localhost:80x", false},
      {"http://tunnel.halvo.example", false},
      {"https://tunnel.halvo.example", false},
      {"   ", false},
  };
  for (const auto& c : cases) {
    // A refused URL must give exactly the fixed text, so the URL itself is not repeated in the
    // message.
    EXPECT_EQ(refusal({{"ORBEK_TUNNEL_URL", c.value}}),
              c.accepted ? "(accepted)" : std::string(texts::kTunnelUrlRefused))
        << "'" << c.value << "'";
  }
}

TEST_F(SettingsTest, TunnelUrlFromTheTemplateIsCheckedToo) {
  write_file(root() / ".env.electron", "ORBEK_TUNNEL_URL=ws://tunnel.evil.example");
  EXPECT_EQ(refusal({}), texts::kTunnelUrlRefused);
  // Rewritten with an accepted URL, and left in place for the last check, where the environment's
  // own value is the one refused.
  write_file(root() / ".env.electron", "ORBEK_TUNNEL_URL=wss://tunnel.halvo.example");
  EXPECT_EQ(build().ORBEK_TUNNEL_URL, "wss://tunnel.halvo.example");
  // A refused value of the environment stops start-up even when the template would replace it.
  EXPECT_EQ(refusal({{"ORBEK_TUNNEL_URL", "ws://tunnel.evil.example"}}), texts::kTunnelUrlRefused);
}

TEST_F(SettingsTest, DataDirectoryAndDerivedPaths) {
  // Without a data path variable the data folder falls back to "data" inside the program folder.
  const Settings defaults = build({}, false);
  EXPECT_EQ(defaults.DATA_DIR, root() / "data");
  EXPECT_EQ(defaults.OPENCODE_PATH, root() / "vendor/opencode");

  // An empty HALVO_PHONE_DATA_PATH counts as unset, as with the env file variable, so the older
  // name supplies the folder and the paths derived from it.
  const Settings legacy =
      build({{"HALVO_PHONE_DATA_PATH", ""}, {"HALVOKESSA_DATA_PATH", "/old"}}, false);
  EXPECT_EQ(legacy.DATA_DIR, fs::path("/old"));
  EXPECT_EQ(legacy.SOUL_DIR, fs::path("/old/content/soul"));

  const Settings s = build();
  EXPECT_EQ(s.DATA_DIR, data());
  EXPECT_EQ(s.DOCUMENTS_DIR, data() / "workspace/documents");
  EXPECT_EQ(s.CHROMADB_DIR, data() / "kb/chromadb");
  EXPECT_EQ(s.TERMINAL_LOGS_DIR, data() / "logs/terminal");
  EXPECT_EQ(s.vision_dir(), data() / "media/camera_frames");
  EXPECT_EQ(s.app_settings_file(), data() / "app_settings.json");
  EXPECT_EQ(s.soul_file(), data() / "content/soul/soul.md");
  EXPECT_EQ(s.long_memory_file(), data() / "content/memories/index.md");
  EXPECT_EQ(s.get_memory_file("deep_memory"), data() / "content/memories/deep_memory.md");
  // Only known memory names give a path. Another name yields nullopt instead of a file name built
  // from the caller's text.
  EXPECT_EQ(s.get_memory_file("secrets"), std::nullopt);
  EXPECT_EQ(s.memory_files().size(), 5u);

  // DATA_DIR set on its own does not move the derived folders.
  const Settings moved = build({{"DATA_DIR", "/moved"}});
  // DATA_DIR is a setting of its own, while SOUL_DIR was derived from HALVO_PHONE_DATA_PATH, which
  // build() still adds here.
  EXPECT_EQ(moved.DATA_DIR, fs::path("/moved"));
  EXPECT_EQ(moved.SOUL_DIR, data() / "content/soul");
}

TEST_F(SettingsTest, EnvFilePathToWrite) {
  EXPECT_EQ(build().env_file_path(), root() / ".env.local");
  // The named file need not exist: the answer is the place to write to, whether or not there was
  // anything to read.
  EXPECT_EQ(build({{"HALVO_PHONE_ENV_FILE", "/app/.env"}}).env_file_path(), fs::path("/app/.env"));
  EXPECT_EQ(build({{"HALVOKESSA_ENV_FILE", "/old/.env"}}).env_file_path(), fs::path("/old/.env"));
}

// ---- App settings ----

TEST_F(SettingsTest, AppSettingsRules) {
  struct Case {
    const char* input;     // JSON object applied over the defaults
    const char* key;       // exported key to look at
    const char* expected;  // its exported JSON value
  };
  // Out-of-range values are treated in two ways. Polling intervals are clamped to 5..120, so 500
  // becomes 120, while the wake word threshold and listen timeout go back to their defaults, so 61
  // gives 15. Numbers may come as text, but "soon" gives the default 30. Quick chat commands are
  // kept only as objects with a text trigger and a text action, and the trigger must not be blank
  // once trimmed.
  const Case cases[] = {
      {R"({"wake_word_threshold": 1.5})", "wake_word_threshold", "5E-1"},
      {R"({"wake_word_threshold": -0.1})", "wake_word_threshold", "5E-1"},
      {R"({"wake_word_threshold": 0.25})", "wake_word_threshold", "2.5E-1"},
      {R"({"wake_word_threshold": "0.3"})", "wake_word_threshold", "3E-1"},
      {R"({"wake_word_threshold": 1})", "wake_word_threshold", "1E0"},
      {R"({"wake_word_threshold": "x"})", "wake_word_threshold", "5E-1"},
      {R"({"task_polling_interval_seconds": 500})", "task_polling_interval_seconds", "120"},
      {R"({"task_polling_interval_seconds": 1})", "task_polling_interval_seconds", "5"},
      {R"({"task_polling_interval_seconds": "45"})", "task_polling_interval_seconds", "45"},
      {R"({"task_polling_interval_seconds": "soon"})", "task_polling_interval_seconds", "30"},
      {R"({"halvo_polling_interval_seconds": 1e30})", "halvo_polling_interval_seconds", "120"},
      {R"({"halvo_polling_interval_seconds": -7})", "halvo_polling_interval_seconds", "5"},
      {R"({"wake_word_listen_timeout": 61})", "wake_word_listen_timeout", "15"},
      {R"({"wake_word_listen_timeout": 4})", "wake_word_listen_timeout", "15"},
      {R"({"wake_word_listen_timeout": 60})", "wake_word_listen_timeout", "60"},
      {R"({"camera_mode": "always_on"})", "camera_mode", R"("always_on")"},
      {R"({"camera_mode": "sometimes"})", "camera_mode", R"("on_demand")"},
      {R"({"audio_mode": "off"})", "audio_mode", R"("off")"},
      {R"({"language": "fr"})", "language", R"("fr")"},
      {R"({"language": "de"})", "language", R"("system")"},
      {R"({"theme": "light"})", "theme", R"("light")"},
      {R"({"theme": 1})", "theme", R"("dark")"},
      {R"({"default_browser": "firefox"})", "default_browser", R"("system")"},
      {R"({"filesystem_mode": "full"})", "filesystem_mode", R"("full")"},
      {R"({"elevenlabs_voice_id": ""})", "elevenlabs_voice_id", R"("XZYCMCKs0kk1lmAYcYpH")"},
      {R"({"elevenlabs_voice_id": "v2"})", "elevenlabs_voice_id", R"("v2")"},
      {R"({"default_model": "gpt-x"})", "default_model", R"("gpt-x")"},
      {R"({"default_model": 5})", "default_model", R"("claude-sonnet-4-5")"},
      {R"({"mic_device_label": ""})", "mic_device_label", R"("")"},
      {R"({"tool_models": {"vision": "m1"}})", "tool_models", R"({"vision":"m1"})"},
      {R"({"tool_models": ["m1"]})", "tool_models", "{}"},
      {R"({"quick_chat_commands": [{"trigger": "  hi  ", "action": "say hi"},
                                    {"trigger": "   ", "action": "x"}, "plain text",
                                    {"trigger": "t", "action": 3}, {"action": "a"}]})",
       "quick_chat_commands", R"([{"trigger":"hi","action":"say hi"}])"},
      {R"({"quick_chat_commands": "not a list"})", "quick_chat_commands", "[]"},
      {R"({"unknown_key": 1, "DEV_MODE": true})", "dev_mode", "false"},
  };
  for (const auto& c : cases) {
    Settings s = build();
    // Keys match by their exported lower-case name, so in the last case "DEV_MODE" is skipped like
    // any unknown key and dev_mode stays false.
    s.apply_app_settings(json::parse(c.input).as_object());
    // Boost.JSON writes doubles in exponent form, so 0.5 reads 5E-1. A threshold given as the
    // whole number 1 comes out as 1E0 because the field holds a double, while whole-number fields
    // print plainly.
    EXPECT_EQ(json::serialize(s.export_app_settings().at(c.key)), c.expected) << c.input;
  }
}

// The stored rule and the PATCH rule of each setting, side by side: they differ only where a
// change through PATCH /settings is meant to be taken differently from a stored value.
TEST_F(SettingsTest, StoredAndPatchedRules) {
  struct Case {
    const char* key;
    const char* value;   // JSON
    const char* stored;  // exported value after the stored rule
    const char* patched; // after the PATCH rule
  };
  // Threshold and timeout show the main difference: 1.5 falls back to 0.5 when stored but is
  // clamped to 1 when patched, and a timeout of 2 gives 15 or 5. A patch may also clear the voice
  // id, where the stored rule puts the default back, and it drops commands with an empty action,
  // which the stored rule keeps.
  const Case cases[] = {
      {"wake_word_threshold", "1.5", "5E-1", "1E0"},
      {"wake_word_threshold", "-0.1", "5E-1", "0E0"},
      {"wake_word_threshold", "0.25", "2.5E-1", "2.5E-1"},
      {"wake_word_listen_timeout", "2", "15", "5"},
      {"wake_word_listen_timeout", "61", "15", "60"},
      {"task_polling_interval_seconds", "500", "120", "120"},
      {"halvo_polling_interval_seconds", "1", "5", "5"},
      {"elevenlabs_voice_id", R"("")", R"("XZYCMCKs0kk1lmAYcYpH")", R"("")"},
      {"quick_chat_commands", R"([{"trigger":" a ","action":""},{"trigger":"b","action":"x"}])",
       R"([{"trigger":"a","action":""},{"trigger":"b","action":"x"}])",
       R"([{"trigger":"b","action":"x"}])"},
      {"camera_mode", R"("sometimes")", R"("on_demand")", R"("on_demand")"},
      {"dev_mode", "true", "true", "true"},
      {"workspace_dir", R"("")", nullptr, nullptr},  // unchanged
      {"workspace_dir", R"("/w")", R"("/w")", R"("/w")"},
  };
  for (const auto& c : cases) {
    const AppSetting* a = find_app_setting(c.key);
    // ASSERT rather than EXPECT, because the pointer is dereferenced below and a misspelt key must
    // end the test here.
    ASSERT_NE(a, nullptr) << c.key;
    const Settings before = build();
    // Both rules start from copies of the same settings, so neither sees the other's change and
    // "before" stays available for the unchanged value.
    Settings stored = before;
    Settings patched = before;
    apply_stored_app_setting(stored, *a, json::parse(c.value));
    apply_patched_app_setting(patched, *a, json::parse(c.value));
    // Takes the place of nullptr in the table. The default workspace path lies in the temporary
    // folder and so cannot be written there as a fixed string.
    const auto unchanged = json::serialize(app_setting_value(before, *a));
    EXPECT_EQ(json::serialize(app_setting_value(stored, *a)), c.stored ? c.stored : unchanged)
        << c.key << c.value;
    EXPECT_EQ(json::serialize(app_setting_value(patched, *a)), c.patched ? c.patched : unchanged)
        << c.key << c.value;
  }
}

TEST_F(SettingsTest, PatchOrderAndTheOneSettingThatIsNotPatched) {
  std::vector<std::string_view> order;
  for (const auto* a : app_settings_in_patch_order()) order.push_back(a->name);
  // The list is compared in full and in order, so a new patched setting must be added here at its
  // place.
  EXPECT_THAT(order,
              ElementsAre("terminal_require_approval", "camera_mode", "audio_mode",
                          "wake_word_enabled", "wake_word_model", "wake_word_variants",
                          "wake_word_threshold", "wake_word_listen_timeout", "dev_mode",
                          "default_model", "elevenlabs_voice_id", "onboarding_complete",
                          "halvo_polling_interval_seconds", "task_polling_enabled",
                          "task_polling_interval_seconds", "language", "theme", "workspace_dir",
                          "tool_models", "learning_activated", "default_browser",
                          "filesystem_mode", "extra_allowed_directories", "ai_search_enabled",
                          "quick_chat_auto_mic", "quick_chat_auto_screenshot",
                          "quick_chat_commands", "mic_device_id", "mic_device_label",
                          "recap_aec_enabled", "recap_headset_mode"));
  // Step 0 marks a setting left out of the patch order: it can still be found by name, but the
  // list above does not hold it.
  EXPECT_EQ(find_app_setting("compaction_model")->patch_step, 0);
  EXPECT_EQ(find_app_setting("COMPACTION_MODEL"), nullptr);
}

TEST_F(SettingsTest, AppSettingsTruthiness) {
  struct Case {
    const char* value;
    bool expected;
  };
  // False are zero, null and an empty string, list or object; the rest is true. The content of a
  // string is not read, so "no" gives true, unlike the environment, where a bool must be a
  // recognised word.
  const Case cases[] = {{"false", false}, {"0", false},      {"0.0", false}, {"null", false},
                        {R"("")", false}, {"[]", false},     {"{}", false},  {"true", true},
                        {"1", true},      {R"("no")", true}, {"[0]", true},  {R"({"a":0})", true}};
  for (const auto& c : cases) {
    Settings s = build();
    // Both fields start at the opposite of the expected value; otherwise a value that was silently
    // ignored could pass.
    s.DEV_MODE = !c.expected;
    s.RECAP_AEC_ENABLED = !c.expected;
    s.apply_app_settings(json::parse(std::string(R"({"dev_mode":)") + c.value +
                                     R"(,"recap_aec_enabled":)" + c.value + "}")
                             .as_object());
    EXPECT_EQ(s.DEV_MODE, c.expected) << c.value;
    EXPECT_EQ(s.RECAP_AEC_ENABLED, c.expected) << c.value;
  }
}

TEST_F(SettingsTest, WorkspaceDirMovesDocumentsAndApplications) {
  Settings s = build();
  const Settings before = s;
  // An empty folder name changes nothing, rather than moving the documents to a path relative to
  // nowhere.
  s.apply_app_settings(json::object{{"workspace_dir", ""}});
  EXPECT_EQ(s.WORKSPACE_DIR, before.WORKSPACE_DIR);
  EXPECT_EQ(s.DOCUMENTS_DIR, before.DOCUMENTS_DIR);
  EXPECT_EQ(s.PROJECTS_DIR, before.PROJECTS_DIR);

  s.apply_app_settings(json::object{{"workspace_dir", "/home/me/work"}});
  EXPECT_EQ(s.WORKSPACE_DIR, fs::path("/home/me/work"));
  EXPECT_EQ(s.DOCUMENTS_DIR, fs::path("/home/me/work/documents"));
  // The projects folder takes the name "applications" under the workspace, so PROJECTS_DIR follows
  // the workspace without sharing its own name.
  EXPECT_EQ(s.PROJECTS_DIR, fs::path("/home/me/work/applications"));
  EXPECT_EQ(s.export_app_settings().at("workspace_dir"), "/home/me/work");
}

TEST_F(SettingsTest, ExportHoldsTheAppKeysInOrderAndRoundTrips) {
  Settings s = build();
  // Both fields hold JSON as text. Text that does not parse is exported as an empty list or
  // object, so the export keeps its shape and does not fail.
  s.QUICK_CHAT_COMMANDS = "";
  s.TOOL_MODELS = "not json";
  const auto exported = s.export_app_settings();
  std::vector<std::string_view> keys;
  // The keys are views into "exported", which must therefore outlive the comparison below.
  for (const auto& kv : exported) keys.push_back(kv.key());
  std::vector<std::string_view> declared;
  for (const auto& a : APP_SETTINGS) declared.push_back(a.name);
  // APP_SETTINGS sets both the content and the order of the export, so a setting added there shows
  // up here and changes the count below.
  EXPECT_THAT(keys, ElementsAreArray(declared));
  EXPECT_EQ(keys.size(), 32u);
  EXPECT_EQ(exported.at("quick_chat_commands"), json::array());
  EXPECT_EQ(exported.at("tool_models"), json::object());
  EXPECT_EQ(exported.at("recap_aec_enabled"), true);
  EXPECT_EQ(exported.at("wake_word_listen_timeout"), 15);

  Settings changed = build();
  changed.apply_app_settings(json::parse(R"({"dev_mode": true, "theme": "light",
      "wake_word_threshold": 0.8, "tool_models": {"code": "m"},
      "quick_chat_commands": [{"trigger": "a", "action": "b"}], "workspace_dir": "/w",
      "mic_device_id": "hw:1"})")
                                 .as_object());
  Settings copy = build();
  // What is exported must be accepted unchanged by the stored rule, including the fields kept as
  // JSON text and the folders that follow the workspace.
  copy.apply_app_settings(changed.export_app_settings());
  EXPECT_EQ(copy.export_app_settings(), changed.export_app_settings());
}

TEST_F(SettingsTest, LegacyAppSettingsFile) {
  write_file(data() / "app_settings.json",
             R"({"theme": "light", "task_polling_interval_seconds": 500})");
  // build() itself picks up app_settings.json from the data folder and applies the stored rule:
  // 500 becomes 120.
  const Settings s = build();
  EXPECT_EQ(s.THEME, "light");
  EXPECT_EQ(s.TASK_POLLING_INTERVAL_SECONDS, 120);

  // Broken JSON, a list instead of an object and an empty file must not stop start-up, unlike a
  // bad env file value; the defaults stay.
  for (const char* broken : {"{not json", "[1, 2]", ""}) {
    write_file(data() / "app_settings.json", broken);
    EXPECT_EQ(build().THEME, "dark") << broken;
  }
}

// ---- Lookups ----

TEST_F(SettingsTest, Lookups) {
  Settings s = build();
  s.ALLOWED_DIRECTORIES = " /home/me , ,/tmp,";
  // The text is split at commas, each part is trimmed and empty parts are dropped, so the lone
  // blank and the trailing comma leave no entry.
  EXPECT_THAT(s.allowed_directories_list(), ElementsAre("/home/me", "/tmp"));
  s.ALLOWED_DIRECTORIES = "";
  EXPECT_TRUE(s.allowed_directories_list().empty());

  s.TOOL_MODELS = R"({"vision": "gpt-v", "code": 7})";
  EXPECT_EQ(s.get_model_for_tool_category("vision"), "gpt-v");
  // An entry that is not text, here 7, counts as missing and gives the default model, as does a
  // category that is not listed.
  EXPECT_EQ(s.get_model_for_tool_category("code"), s.DEFAULT_MODEL);
  EXPECT_EQ(s.get_model_for_tool_category("search"), s.DEFAULT_MODEL);
  s.TOOL_MODELS = "{broken";
  EXPECT_TRUE(s.get_tool_models().empty());
  EXPECT_EQ(s.get_model_for_tool_category("vision"), s.DEFAULT_MODEL);
}

TEST_F(SettingsTest, ResolveBrowser) {
  Settings s = build();
  EXPECT_EQ(s.resolve_browser(), "playwright");  // "system" on Linux
  s.DEFAULT_BROWSER = "chrome";
  EXPECT_EQ(s.resolve_browser(), "chrome");
}

TEST_F(SettingsTest, ResolveLanguage) {
  struct Case {
    const char* setting;
    EnvMap env;
    const char* expected;
  };
  // An explicit fr or en wins over the locale. With "system" a non-empty LC_ALL comes before LANG,
  // and only the language part counts, so fr_CA gives fr. Other languages, and no locale at all,
  // end at en.
  const Case cases[] = {
      {"fr", {{"LANG", "en_US.UTF-8"}}, "fr"},
      {"en", {{"LANG", "fr_FR.UTF-8"}}, "en"},
      {"system", {{"LANG", "fr_FR.UTF-8"}}, "fr"},
      {"system", {{"LANG", "de_DE.UTF-8"}}, "en"},
      {"system", {{"LC_ALL", "fr_CA.UTF-8"}, {"LANG", "en_US"}}, "fr"},
      {"system", {{"LC_ALL", ""}, {"LANG", "fr_BE"}}, "fr"},
      {"system", {}, "en"},
      {"de", {{"LANG", "C"}}, "en"},
  };
  for (const auto& c : cases) {
    Settings s = build(c.env);
    // Set directly, because the app settings rule would turn "de" into "system" before
    // resolve_language() could see it.
    s.LANGUAGE = c.setting;
    EXPECT_EQ(s.resolve_language(), c.expected) << c.setting;
  }
}

TEST_F(SettingsTest, DocumentToolsFollowThePath) {
  const fs::path bin = dir_.path() / "bin";
  // A tool counts as available only if it is found in PATH and can be executed, hence the chmod
  // here. docx2txt goes without it and must be reported as missing.
  write_file(bin / "pdftotext", "#!/bin/sh\n");
  ::chmod((bin / "pdftotext").c_str(), 0755);
  write_file(bin / "docx2txt", "not executable");

  // The first PATH entry does not exist and must simply be passed over. LANG fixes the wording of
  // the instructions checked below to English.
  Settings s = build({{"PATH", "/nonexistent:" + bin.string()}, {"LANG", "en_US.UTF-8"}});
  auto tools = s.get_document_tools();
  EXPECT_TRUE(tools.pdf.available);
  EXPECT_EQ(tools.pdf.method, "pdftotext");
  EXPECT_EQ(tools.pdf.instruction, "To read a PDF: `pdftotext FILE_PATH -`");
  EXPECT_THAT(tools.pdf.extensions, ElementsAre(".pdf"));
  EXPECT_FALSE(tools.docx.available);
  EXPECT_EQ(tools.docx.method, "");
  EXPECT_THAT(tools.docx.extensions, ElementsAre(".docx", ".doc"));
  EXPECT_FALSE(tools.xlsx.available);

  // Lookups are remembered for a few seconds per PATH: a tool removed meanwhile still shows.
  fs::remove(bin / "pdftotext");
  EXPECT_TRUE(s.get_document_tools().pdf.available);

  // A second folder gives a different PATH text, so the results remembered for the first one do
  // not apply.
  const fs::path other = dir_.path() / "other-bin";
  for (const char* tool : {"pdftotext", "docx2txt"}) {
    write_file(other / tool, "#!/bin/sh\n");
    ::chmod((other / tool).c_str(), 0755);
  }
  Settings fr = build({{"PATH", other.string()}, {"LANG", "en_US.UTF-8"}});
  // The setting wins over LANG, and the placeholder for the file is translated along with the
  // sentence.
  fr.LANGUAGE = "fr";
  tools = fr.get_document_tools();
  EXPECT_EQ(tools.pdf.instruction, "Pour lire un PDF: `pdftotext CHEMIN_FICHIER -`");
  EXPECT_EQ(tools.docx.instruction, "Pour lire un fichier Word: `docx2txt CHEMIN_FICHIER -`");
}

// ---- Data directory layout ----

TEST_F(SettingsTest, EnsureDataDirectoriesCreatesTheLayoutAndSeedsTheSoul) {
  const fs::path shipped = root() / "data/content/soul/soul.default.md";
  write_file(shipped, "# Vexo\n");
  // Thirty days back, so that a copy stamped with the current time would differ clearly in the
  // comparison of file times below.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
  fs::last_write_time(shipped, old_time);

  const Settings s = build();
  s.ensure_data_directories();
  for (const auto& dir :
       {s.SOUL_DIR, s.MEMORIES_DIR, s.SKILLS_DIR / "basic", s.SKILLS_DIR / "standard",
        s.SKILLS_DIR / "advanced", s.LEARNED_SKILLS_DIR, s.DOCUMENTS_DIR, s.PROJECTS_DIR, s.KB_DIR,
        s.KB_UPLOADS_DIR, s.CHROMADB_DIR, s.AUDIO_DIR, s.AUDIO_SEGMENTS_DIR, s.CAMERA_FRAMES_DIR,
        s.TERMINAL_LOGS_DIR, s.TOOL_OUTPUT_DIR, s.DATA_DIR / "telegram"}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  }
  EXPECT_EQ(read_file(s.soul_file()), "# Vexo\n");
  // The copy keeps the time of the shipped file as well as its content.
  EXPECT_EQ(fs::last_write_time(s.soul_file()), fs::last_write_time(shipped));

  // An existing soul is the user's: never overwritten.
  write_file(s.soul_file(), "mine");
  // The second call also shows that folders which already exist are no error, so the method can
  // run at each start.
  s.ensure_data_directories();
  EXPECT_EQ(read_file(s.soul_file()), "mine");
}

TEST_F(SettingsTest, SoulDefaultFromTheSoulFolderWhenNotShipped) {
  const Settings s = build();
  // No shipped default is written in this test, so the copy kept in the soul folder itself is used
  // as the second choice.
  write_file(s.SOUL_DIR / "soul.default.md", "default");
  s.ensure_data_directories();
  EXPECT_EQ(read_file(s.soul_file()), "default");

  const Settings bare = build({{"HALVO_PHONE_DATA_PATH", (dir_.path() / "bare").string()}}, false);
  bare.ensure_data_directories();
  // With a default in neither place, the call still succeeds and just leaves the soul file absent.
  EXPECT_FALSE(fs::exists(bare.soul_file()));
}

TEST_F(SettingsTest, EnsureDataDirectoriesReportsFailure) {
  // A plain file in the way keeps the folders from being created, and the error must reach the
  // caller rather than be passed over.
  write_file(data(), "a file where the data folder should be");
  EXPECT_THROW(build().ensure_data_directories(), fs::filesystem_error);
}

}  // namespace
}  // namespace vexo::config
