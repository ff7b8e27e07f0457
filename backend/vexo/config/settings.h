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
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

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

// The 32 user app settings, in the order of their exported form.
inline constexpr std::array<std::string_view, 32> APP_SETTING_KEYS = {
    "dev_mode",
    "camera_mode",
    "audio_mode",
    "wake_word_enabled",
    "wake_word_model",
    "wake_word_variants",
    "wake_word_threshold",
    "wake_word_listen_timeout",
    "terminal_require_approval",
    "default_model",
    "compaction_model",
    "tool_models",
    "elevenlabs_voice_id",
    "onboarding_complete",
    "halvo_polling_interval_seconds",
    "task_polling_enabled",
    "task_polling_interval_seconds",
    "workspace_dir",
    "language",
    "theme",
    "learning_activated",
    "default_browser",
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
  std::string ORBEK_TUNNEL_URL;  // empty: tunnel off

  // ---- Agent, tools and sandbox ----
  std::string AGENT_API_KEY;
  std::string MCP_SERVERS = "{}";
  bool LSP_ENABLED = true;
  bool TERMINAL_REQUIRE_APPROVAL = false;
  bool TUNNEL_REQUIRE_APPROVAL = false;
#ifdef _WIN32
  std::string ALLOWED_DIRECTORIES = "C:\\Users,C:\\Temp";
#else
  std::string ALLOWED_DIRECTORIES = "/Users,/tmp";
#endif
  std::string FILESYSTEM_MODE = "restricted";  // "restricted" or "full"
  std::string EXTRA_ALLOWED_DIRECTORIES;
  bool AI_SEARCH_ENABLED = false;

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

  // Whether the maker's model gateway or edge proxy can serve model calls. Set by the cloud
  // code once it exists; until then there is none.
  std::function<bool()> llm_proxy_available = [] { return false; };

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
  bool has_llm_key() const;
  std::string resolve_language() const;  // "en" or "fr"
  DocumentTools get_document_tools() const;

  // Applies a set of user app settings by the rules of each key; absent and unknown keys leave
  // the settings unchanged, values failing their key's rule are ignored.
  void apply_app_settings(const boost::json::object& values);
  // The 32 app settings with their current values, in APP_SETTING_KEYS order.
  boost::json::object export_app_settings() const;
  // Applies the legacy DATA_DIR/app_settings.json when present; a file that cannot be read or
  // is not a JSON object gives a warning and is not applied.
  void load_app_settings();
  // Creates the data directory layout and seeds soul.md. Throws filesystem_error on failure.
  void ensure_data_directories() const;

  // Environment lookups at run time (env_file_path, locale, PATH).
  std::optional<std::string> getenv(const std::string& name) const;

 private:
  EnvLookup env_;
};

// The process-wide settings, built from the process environment on first use (throws
// SettingsError then, as Settings::build does).
Settings& settings();
// Replaces the process-wide settings (the program entry or a test with a known object).
Settings& install_settings(Settings value);

// The browser that the user's macOS LaunchServices preferences (as JSON from `plutil`) name as
// the https handler: "safari" or "chrome"; "safari" when the text holds no https entry.
std::string browser_from_launchservices_json(std::string_view json_text);

}  // namespace vexo::config
