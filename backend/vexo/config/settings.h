// The backend's process-wide settings: every configuration value, built once at start-up from
// built-in defaults, the env file(s) and the process environment (a later source wins), then the
// managed keys of the shipped template in development runs, then the legacy app-settings file.
// The user's app settings from the database are applied over them later (apply_app_settings).
//
// Members are named exactly like the configuration keys. The object is shared by the one event
// loop; values are assigned whole, without locks.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace vexo::config {

// A name → value view of an environment. Tests pass a map; the program reads the real one.
using EnvMap = std::map<std::string, std::string, std::less<>>;
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Start-up refusal: a value that does not parse, one outside a key's allowed set, or a refused
// ORBEK_TUNNEL_URL. The message names the key (one line per bad key); it never holds the value.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Keys of the shipped template that override the loaded values in development runs.
inline constexpr std::array<std::string_view, 9> MANAGED_KEYS = {
    "HALVO_CLIENT_ID",      "HALVO_OAUTH_URL",       "ORBEK_TUNNEL_URL",
    "HALVO_BACKEND_URL",    "SPOTIFY_CLIENT_ID",     "HALVO_SUPABASE_URL",
    "HALVO_PHONE_DEV_MODE", "HALVO_PHONE_PROXY_URL", "HALVO_SUPABASE_ANON_KEY",
};

// Default addresses of the maker's cloud. The shipped template (.env.electron) and the user's
// env file normally set them; tests point them at the local fake.
inline constexpr std::string_view kDefaultOauthUrl = "https://account.halvo.example";
inline constexpr std::string_view kDefaultBackendUrl = "https://account.halvo.example/api/v1";
inline constexpr std::string_view kDefaultSupabaseUrl = "https://db.halvo.example";
inline constexpr std::string_view kDefaultProxyUrl = "https://db.halvo.example/functions/v1/proxy";
// The static file host of the release feeds that the interface's update check reads.
inline constexpr std::string_view kDefaultReleasesUrl = "https://storage.halvo-files.example";

// How one document format can be read from the terminal.
struct DocumentTool {
  bool available = false;
  std::string method;
  std::string instruction;
  std::vector<std::string> extensions;
};

struct DocumentTools {
  DocumentTool pdf;
  DocumentTool docx;
  DocumentTool xlsx;
};

// What the document tools depend on: the language of their instructions and which readers the
// terminal has.
struct DocumentToolsFound {
  bool french = false;
  bool pdftotext = false;
  bool docx2txt = false;
  auto operator<=>(const DocumentToolsFound&) const = default;
};

class Settings {
 public:
  // Builds the settings from `env` (the process environment, or a test's map) with
  // `project_root` as the program's own folder. Throws SettingsError on a refused value or
  // when an existing env file cannot be read.
  static Settings build(EnvLookup env, std::filesystem::path project_root);
  static Settings build(const EnvMap& env, std::filesystem::path project_root);
  // From the real process environment, with PROJECT_ROOT = default_project_root().
  static Settings from_process_environment();
  // The folder of the running executable (the packaged program's resource folder).
  static std::filesystem::path default_project_root();

  // ---- Program and data paths ----
  std::filesystem::path PROJECT_ROOT;
  std::filesystem::path DATA_DIR;
  std::filesystem::path SOUL_DIR;
  std::filesystem::path MEMORIES_DIR;
  std::filesystem::path SKILLS_DIR;
  std::filesystem::path LEARNED_SKILLS_DIR;
  std::filesystem::path WORKSPACE_DIR;
  std::filesystem::path DOCUMENTS_DIR;
  std::filesystem::path PROJECTS_DIR;
  std::filesystem::path KB_DIR;
  std::filesystem::path KB_UPLOADS_DIR;
  std::filesystem::path CHROMADB_DIR;
  std::filesystem::path MEDIA_DIR;
  std::filesystem::path AUDIO_DIR;
  std::filesystem::path AUDIO_SEGMENTS_DIR;
  std::filesystem::path CAMERA_FRAMES_DIR;
  std::filesystem::path TERMINAL_LOGS_DIR;
  std::filesystem::path TOOL_OUTPUT_DIR;
  std::filesystem::path OPENCODE_DIR;
  std::filesystem::path OPENCODE_PATH;

  // ---- Knowledge and vision ----
  std::string EMBEDDING_MODEL = "text-embedding-3-large";
  int EMBEDDING_DIMENSIONS = 3072;
  std::string VISION_MODEL = "gpt-4o";
  int VISION_MAX_PIXELS = 512;
  int MAX_CHUNK_TOKENS = 500;
  int CHUNK_OVERLAP = 50;
  int MAX_CRAWL_PAGES = 20;

  // ---- Coding agent server ----
  int OPENCODE_PORT = 4096;
  bool OPENCODE_USE_NODE = false;
  std::string OPENCODE_MODEL = "claude-4.5-sonnet";
  std::string OPENCODE_BINARY_PATH;
  bool OPENCODE_AUTO_APPROVE = false;
  // Where the pinned Node.js release is downloaded from (its /dist folder).
  std::string NODE_DIST_URL = "https://nodejs.org/dist";

  // ---- Models and providers ----
  std::string OPENAI_API_KEY;
  std::string ANTHROPIC_API_KEY;
  std::string GOOGLE_API_KEY;
  std::string LOCAL_MODEL_PATH;
  std::string OLLAMA_HOST = "http://localhost:11434";
  std::string DEFAULT_MODEL = "claude-sonnet-4-5";
  std::string COMPACTION_MODEL = "claude-haiku-4-5-20251001";
  std::string TOOL_MODELS = "{}";
  std::string AGENT_MODE = "hybrid";       // "hybrid" or "local"
  std::string DEFAULT_BROWSER = "system";  // "system", "safari", "chrome", "playwright"

  // ---- Outside services ----
  std::string SMTP_HOST;
  int SMTP_PORT = 587;
  std::string SMTP_USER;
  std::string SMTP_PASSWORD;
  std::string IMAP_HOST;
  std::string IMAP_USER;
  std::string IMAP_PASSWORD;
  std::string TWILIO_ACCOUNT_SID;
  std::string TWILIO_AUTH_TOKEN;
  std::string TWILIO_PHONE_NUMBER;
  std::string USER_PHONE_NUMBER;
  std::string TELEGRAM_BOT_TOKEN;
  std::string TELEGRAM_CHAT_ID;
  std::string DISCORD_BOT_TOKEN;
  std::string DISCORD_CHANNEL_ID;
  std::string BLUEBUBBLES_URL;
  std::string BLUEBUBBLES_PASSWORD;
  std::string BLUEBUBBLES_CHAT_ID;
  // Where the Telegram Bot API and Twilio's REST API are reached (scheme and authority).
  std::string TELEGRAM_API_BASE = "https://api.telegram.org";
  std::string TWILIO_API_BASE = "https://api.twilio.com";
  std::string ELEVENLABS_API_KEY;
  std::string ELEVENLABS_VOICE_ID = "XZYCMCKs0kk1lmAYcYpH";
  std::string AZURE_SPEECH_KEY;
  std::string AZURE_SPEECH_REGION = "westeurope";
  std::string GITHUB_TOKEN;
  std::string VERCEL_TOKEN;
  std::string NEON_API_KEY;

  // ---- The maker's cloud ----
  std::string HALVO_CLIENT_ID = "halvo-phone-desktop";  // empty: account features off
  std::string HALVO_OAUTH_URL{kDefaultOauthUrl};
  std::string HALVO_BACKEND_URL{kDefaultBackendUrl};
  std::string HALVO_SUPABASE_URL{kDefaultSupabaseUrl};
  std::string HALVO_SUPABASE_ANON_KEY;  // no built-in key: the template or env file gives it
  std::string HALVO_PHONE_PROXY_URL{kDefaultProxyUrl};
  std::string HALVO_RELEASES_URL{kDefaultReleasesUrl};  // empty: no update check
  std::string ORBEK_TUNNEL_URL;  // empty: tunnel off

  // ---- Agent, tools and sandbox ----
  std::string AGENT_API_KEY;
  std::string MCP_SERVERS = "{}";
  bool LSP_ENABLED = true;
  bool TERMINAL_REQUIRE_APPROVAL = false;
  bool TUNNEL_REQUIRE_APPROVAL = false;
  std::string ALLOWED_DIRECTORIES = "/Users,/tmp";
  std::string FILESYSTEM_MODE = "restricted";  // "restricted" or "full"
  std::string EXTRA_ALLOWED_DIRECTORIES;
  bool AI_SEARCH_ENABLED = false;
  // Where web_search reaches its two engines (scheme and authority).
  std::string BRAVE_SEARCH_URL = "https://search.brave.com";
  std::string DUCKDUCKGO_URL = "https://html.duckduckgo.com";

  // ---- Senses ----
  std::string CAMERA_MODE = "on_demand";
  std::string AUDIO_MODE = "on_demand";
  int AUDIO_RETENTION_MINUTES = 60;
  int AUDIO_CONTEXT_MINUTES = 10;
  bool WAKE_WORD_ENABLED = false;
  std::string WAKE_WORD_MODEL = "halvo";
  std::string WAKE_WORD_VARIANTS;
  double WAKE_WORD_THRESHOLD = 0.5;
  int WAKE_WORD_LISTEN_TIMEOUT = 15;

  // ---- Server and application ----
  std::string BACKEND_HOST = "127.0.0.1";
  int BACKEND_PORT = 18741;
  int FRONTEND_PORT = 3000;
  std::string BACKEND_PUBLIC_URL;
  bool DEV_MODE = false;
  bool HALVO_PHONE_DEV_MODE = false;
  bool ONBOARDING_COMPLETE = false;
  bool LEARNING_ACTIVATED = false;
  int MEMORY_COMPACTION_INTERVAL_HOURS = 24;
  int MEMORY_MAX_CATEGORY_CHARS = 5000;
  std::string LANGUAGE = "system";
  std::string THEME = "dark";
  int HALVO_POLLING_INTERVAL_SECONDS = 15;
  bool TASK_POLLING_ENABLED = false;
  int TASK_POLLING_INTERVAL_SECONDS = 30;
  bool QUICK_CHAT_AUTO_MIC = false;
  bool QUICK_CHAT_AUTO_SCREENSHOT = false;
  std::string QUICK_CHAT_COMMANDS = "[]";
  std::string MIC_DEVICE_ID;
  std::string MIC_DEVICE_LABEL;
  bool RECAP_AEC_ENABLED = true;
  bool RECAP_HEADSET_MODE = false;

  // ---- Derived values and lookups (they read the current values) ----
  std::filesystem::path vision_dir() const;         // CAMERA_FRAMES_DIR
  std::filesystem::path app_settings_file() const;  // DATA_DIR/app_settings.json
  // The env file to write: HALVO_PHONE_ENV_FILE (or the legacy HALVOKESSA_ENV_FILE) when set,
  // else PROJECT_ROOT/.env.local. Looked up in the environment at each call.
  std::filesystem::path env_file_path() const;
  std::filesystem::path soul_file() const;         // SOUL_DIR/soul.md
  std::filesystem::path long_memory_file() const;  // MEMORIES_DIR/index.md
  // my_human, contacts, computer, projects, deep_memory → MEMORIES_DIR/<category>.md
  std::vector<std::pair<std::string, std::filesystem::path>> memory_files() const;
  std::optional<std::filesystem::path> get_memory_file(std::string_view category) const;
  std::vector<std::string> allowed_directories_list() const;
  boost::json::object get_tool_models() const;  // empty when TOOL_MODELS does not decode
  std::string get_model_for_tool_category(std::string_view category) const;
  std::string resolve_browser() const;
  std::string resolve_language() const;  // "en" or "fr"
  DocumentTools get_document_tools() const;
  DocumentToolsFound document_tools_found() const;

  // Applies a set of stored user app settings by each one's stored rule (APP_SETTINGS); absent
  // and unknown keys leave the settings unchanged, values failing their key's rule are ignored.
  void apply_app_settings(const boost::json::object& values);
  // The 32 app settings with their current values, in APP_SETTINGS order.
  boost::json::object export_app_settings() const;
  // Applies the legacy DATA_DIR/app_settings.json when present; a file that cannot be read or
  // is not a JSON object gives a warning and is not applied.
  void load_app_settings();
  // The workspace folder and the two folders inside it (DOCUMENTS_DIR, PROJECTS_DIR).
  void set_workspace(const std::filesystem::path& dir);
  // Creates the data directory layout and seeds soul.md. Throws filesystem_error on failure.
  void ensure_data_directories() const;

  // Environment lookups at run time (env_file_path, locale, PATH).
  std::optional<std::string> getenv(const std::string& name) const;

 private:
  EnvLookup env_;
};

// ---- User app settings ----
//
// Each user app setting is declared once, in APP_SETTINGS: its name (the settings key in lower
// case), its type and member, its stored rule (how a value loaded from the database or the
// legacy file is taken), how PATCH /settings takes it where that differs, its place in the
// PATCH order and what a change sets off. Defaults are the members' initial values above.

enum class AppType {
  Flag,        // yes/no; a stored value counts by truthiness
  Text,        // a text
  Choice,      // one of `choices`
  Decimal,     // a decimal within lo..hi
  Whole,       // a whole number within lo..hi
  ToolModels,  // a JSON object (category → model id), kept as its JSON text
  Commands,    // a list of {trigger, action}, kept as its JSON text
  Workspace,   // an absolute folder after a leading "~" is expanded (expand_home), not the home
               // folder itself; sets the workspace's inner folders too (Settings::set_workspace)
};

// A stored number outside lo..hi.
enum class OutOfRange { Ignored, Clamped };

// How PATCH /settings takes a value, where that differs from the stored rule.
enum class PatchRule {
  AsStored,
  Clamped,             // a number outside lo..hi is clamped (the stored rule may ignore it)
  EmptyTextToo,        // an empty text is taken too
  KnownModel,          // only a known model id (the settings router knows them)
  MergedCategories,    // merged into the current map, per known tool category (the router)
  ExistingFolders,     // only existing absolute folders are kept (the router checks them)
  CommandsWithAction,  // an entry needs a non-empty action as well
};

// What a change made through PATCH /settings sets off besides the new value.
enum class AppTrigger { None, Camera, Audio, VoiceClient, DocumentRescan, WorkspaceFolders };

using AppMember = std::variant<bool Settings::*, int Settings::*, double Settings::*,
                               std::string Settings::*, std::filesystem::path Settings::*>;

struct AppSetting {
  std::string_view name;
  AppType type;
  AppMember member;
  bool non_empty = false;  // an empty stored text is ignored
  std::span<const std::string_view> choices = {};
  double lo = 0, hi = 0;
  OutOfRange out_of_range = OutOfRange::Ignored;
  PatchRule patch = PatchRule::AsStored;
  int patch_step = 0;  // the order PATCH /settings applies fields in; 0: not patched
  AppTrigger trigger = AppTrigger::None;
};

inline constexpr std::string_view kSenseModes[] = {"off", "on_demand", "always_on"};
inline constexpr std::string_view kLanguages[] = {"en", "fr", "system"};
inline constexpr std::string_view kThemes[] = {"light", "dark", "system"};
inline constexpr std::string_view kBrowsers[] = {"system", "safari", "chrome", "playwright"};
inline constexpr std::string_view kFilesystemModes[] = {"restricted", "full"};

// The 32 user app settings, in the order of their exported form.
inline constexpr std::array<AppSetting, 32> APP_SETTINGS = {{
    {.name = "dev_mode", .type = AppType::Flag, .member = &Settings::DEV_MODE, .patch_step = 9},
    {.name = "camera_mode", .type = AppType::Choice, .member = &Settings::CAMERA_MODE,
     .choices = kSenseModes, .patch_step = 2, .trigger = AppTrigger::Camera},
    {.name = "audio_mode", .type = AppType::Choice, .member = &Settings::AUDIO_MODE,
     .choices = kSenseModes, .patch_step = 3, .trigger = AppTrigger::Audio},
    {.name = "wake_word_enabled", .type = AppType::Flag, .member = &Settings::WAKE_WORD_ENABLED,
     .patch_step = 4},
    {.name = "wake_word_model", .type = AppType::Text, .member = &Settings::WAKE_WORD_MODEL,
     .patch_step = 5},
    {.name = "wake_word_variants", .type = AppType::Text, .member = &Settings::WAKE_WORD_VARIANTS,
     .patch_step = 6},
    {.name = "wake_word_threshold", .type = AppType::Decimal,
     .member = &Settings::WAKE_WORD_THRESHOLD, .lo = 0.0, .hi = 1.0,
     .patch = PatchRule::Clamped, .patch_step = 7},
    {.name = "wake_word_listen_timeout", .type = AppType::Whole,
     .member = &Settings::WAKE_WORD_LISTEN_TIMEOUT, .lo = 5, .hi = 60,
     .patch = PatchRule::Clamped, .patch_step = 8},
    {.name = "terminal_require_approval", .type = AppType::Flag,
     .member = &Settings::TERMINAL_REQUIRE_APPROVAL, .patch_step = 1},
    {.name = "default_model", .type = AppType::Text, .member = &Settings::DEFAULT_MODEL,
     .patch = PatchRule::KnownModel, .patch_step = 10},
    // Only through the stored settings.
    {.name = "compaction_model", .type = AppType::Text, .member = &Settings::COMPACTION_MODEL},
    {.name = "tool_models", .type = AppType::ToolModels, .member = &Settings::TOOL_MODELS,
     .patch = PatchRule::MergedCategories, .patch_step = 19},
    {.name = "elevenlabs_voice_id", .type = AppType::Text,
     .member = &Settings::ELEVENLABS_VOICE_ID, .non_empty = true,
     .patch = PatchRule::EmptyTextToo, .patch_step = 11, .trigger = AppTrigger::VoiceClient},
    {.name = "onboarding_complete", .type = AppType::Flag,
     .member = &Settings::ONBOARDING_COMPLETE, .patch_step = 12},
    {.name = "halvo_polling_interval_seconds", .type = AppType::Whole,
     .member = &Settings::HALVO_POLLING_INTERVAL_SECONDS, .lo = 5, .hi = 120,
     .out_of_range = OutOfRange::Clamped, .patch_step = 13},
    {.name = "task_polling_enabled", .type = AppType::Flag,
     .member = &Settings::TASK_POLLING_ENABLED, .patch_step = 14},
    {.name = "task_polling_interval_seconds", .type = AppType::Whole,
     .member = &Settings::TASK_POLLING_INTERVAL_SECONDS, .lo = 5, .hi = 120,
     .out_of_range = OutOfRange::Clamped, .patch_step = 15},
    {.name = "workspace_dir", .type = AppType::Workspace, .member = &Settings::WORKSPACE_DIR,
     .non_empty = true, .patch_step = 18, .trigger = AppTrigger::WorkspaceFolders},
    {.name = "language", .type = AppType::Choice, .member = &Settings::LANGUAGE,
     .choices = kLanguages, .patch_step = 16},
    {.name = "theme", .type = AppType::Choice, .member = &Settings::THEME, .choices = kThemes,
     .patch_step = 17},
    {.name = "learning_activated", .type = AppType::Flag, .member = &Settings::LEARNING_ACTIVATED,
     .patch_step = 20},
    {.name = "default_browser", .type = AppType::Choice, .member = &Settings::DEFAULT_BROWSER,
     .choices = kBrowsers, .patch_step = 21},
    {.name = "filesystem_mode", .type = AppType::Choice, .member = &Settings::FILESYSTEM_MODE,
     .choices = kFilesystemModes, .patch_step = 22},
    {.name = "extra_allowed_directories", .type = AppType::Text,
     .member = &Settings::EXTRA_ALLOWED_DIRECTORIES, .patch = PatchRule::ExistingFolders,
     .patch_step = 23},
    {.name = "ai_search_enabled", .type = AppType::Flag, .member = &Settings::AI_SEARCH_ENABLED,
     .patch_step = 24, .trigger = AppTrigger::DocumentRescan},
    {.name = "quick_chat_auto_mic", .type = AppType::Flag,
     .member = &Settings::QUICK_CHAT_AUTO_MIC, .patch_step = 25},
    {.name = "quick_chat_auto_screenshot", .type = AppType::Flag,
     .member = &Settings::QUICK_CHAT_AUTO_SCREENSHOT, .patch_step = 26},
    {.name = "quick_chat_commands", .type = AppType::Commands,
     .member = &Settings::QUICK_CHAT_COMMANDS, .patch = PatchRule::CommandsWithAction,
     .patch_step = 27},
    {.name = "mic_device_id", .type = AppType::Text, .member = &Settings::MIC_DEVICE_ID,
     .patch_step = 28},
    {.name = "mic_device_label", .type = AppType::Text, .member = &Settings::MIC_DEVICE_LABEL,
     .patch_step = 29},
    {.name = "recap_aec_enabled", .type = AppType::Flag, .member = &Settings::RECAP_AEC_ENABLED,
     .patch_step = 30},
    {.name = "recap_headset_mode", .type = AppType::Flag,
     .member = &Settings::RECAP_HEADSET_MODE, .patch_step = 31},
}};

// The app setting called `name`, or nullptr.
const AppSetting* find_app_setting(std::string_view name);
// The patched settings in the order PATCH /settings applies them.
const std::vector<const AppSetting*>& app_settings_in_patch_order();

// A JSON value as a condition: false for null, false, zero and an empty text, list or object.
bool truthy(const boost::json::value& v);
inline bool truthy(const boost::json::value* v) { return v && truthy(*v); }

// The current value of an app setting in its exported form.
boost::json::value app_setting_value(const Settings& s, const AppSetting& a);
// Gives `s` the value that `from` holds for the setting (and, for the workspace, its folders).
void copy_app_setting(Settings& s, const Settings& from, const AppSetting& a);
// Takes a stored value by the setting's stored rule; false when the rule refuses it.
bool apply_stored_app_setting(Settings& s, const AppSetting& a, const boost::json::value& v);
// Takes a PATCH /settings value (already of the setting's type) by its PATCH rule; false when
// the rule refuses it. The rules that need outside knowledge (KnownModel, MergedCategories,
// ExistingFolders) are checked by the caller first; here they take the value as stored.
bool apply_patched_app_setting(Settings& s, const AppSetting& a, const boost::json::value& v);

// The process-wide settings, built from the process environment on first use (throws
// SettingsError then, as Settings::build does).
// Thread: read and written on the loop thread; blocking work is handed the values it needs
// (or a copy) rather than reading them from a pool thread.
Settings& settings();
// Replaces the process-wide settings (the program entry or a test with a known object).
Settings& install_settings(Settings value);

}  // namespace vexo::config
