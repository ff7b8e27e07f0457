/*
 * Builds the Settings object from layered sources and converts its values. build() starts from
 * defaults and data paths, collects env file text, lays the process environment over it, and
 * assigns the result through one table that ties each key name to its field. Managed template
 * values follow when allowed, and the JSON app settings come last, so they win. App settings are
 * then read, stored, patched and copied through the APP_SETTINGS table. One process-wide object,
 * created on first use, is shared by callers.
 */
#include "vexo/config/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <span>
#include <sstream>
#include <variant>

#include <spdlog/spdlog.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "process/spawn.h"
#include "text/text.h"
#include "vexo/config/env_file.h"
#include "vexo/config/home_path.h"
#include "vexo/config/texts.h"

namespace vexo::config {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Makes a variable that is set but empty count as unset.
std::optional<std::string> non_empty(std::optional<std::string> v) {
  if (v && v->empty()) return std::nullopt;
  return v;
}

// ---- Typed parsing of configuration values ----

std::optional<bool> parse_bool(std::string_view text) {
  // Blanks around the word and its case do not matter: " Yes " is true. Text outside the two lists
  // gives nothing, which the caller reports.
  const auto v = halvo::text::ascii_lower(halvo::text::trim(text));
  if (v == "true" || v == "1" || v == "yes" || v == "on") return true;
  if (v == "false" || v == "0" || v == "no" || v == "off") return false;
  return std::nullopt;
}

std::optional<long long> parse_integer(std::string_view text) {
  text = halvo::text::trim(text);
  // from_chars does not accept a leading '+', so it is taken off first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long out = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out);
  // The whole text must be used: "8080x" stops at 'x' and is refused, as is a number too large for
  // long long.
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return out;
}

std::optional<int> parse_int(std::string_view text) {
  const auto v = parse_integer(text);
  // Checks the range before narrowing, since a cast would silently change a value such as
  // 3000000000.
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(*v);
}

std::optional<double> parse_double(std::string_view text) {
  text = halvo::text::trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double out = 0;
  const auto* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, out);
  // from_chars also reads "inf" and "nan", which are refused here so that later range checks work
  // on real numbers.
  if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(out)) return std::nullopt;
  return out;
}

// ---- The table of settings keys ----

using Field = std::variant<std::string Settings::*, int Settings::*, bool Settings::*,
                           double Settings::*, fs::path Settings::*>;

// One configuration key. The type held by `field` selects the parser in assign(), so the table
// needs no separate type column.
struct Key {
  std::string_view name;
  Field field;
  // The accepted texts, compared exactly. Empty means there is no restriction, and it matters for
  // text fields alone.
  std::span<const std::string_view> choices = {};
  // Without this an empty text for a flag or a number is refused as malformed.
  bool empty_means_default = false;
};

constexpr std::string_view kAgentModes[] = {"hybrid", "local"};
constexpr std::string_view kBrowsers[] = {"system", "safari", "chrome", "playwright"};
constexpr std::string_view kFilesystemModes[] = {"restricted", "full"};

// The key name is made from the member name, so the variable in the environment and the field in
// Settings cannot drift apart.
#define KEY(name) \
  Key { #name, &Settings::name }
#define KEY_CHOICE(name, set) \
  Key { #name, &Settings::name, set }
#define KEY_EMPTY_DEFAULT(name) \
  Key { #name, &Settings::name, {}, true }

// A field missing from this table cannot be set from an env file or the environment. The order is
// that of assignment, and so also of the lines in a refusal message.
const std::vector<Key>& keys() {
  static const std::vector<Key> table = {
      KEY(PROJECT_ROOT),
      KEY(DATA_DIR),
      KEY(SOUL_DIR),
      KEY(MEMORIES_DIR),
      KEY(SKILLS_DIR),
      KEY(LEARNED_SKILLS_DIR),
      KEY(WORKSPACE_DIR),
      KEY(DOCUMENTS_DIR),
      KEY(PROJECTS_DIR),
      KEY(KB_DIR),
      KEY(KB_UPLOADS_DIR),
      KEY(CHROMADB_DIR),
      KEY(MEDIA_DIR),
      KEY(AUDIO_DIR),
      KEY(AUDIO_SEGMENTS_DIR),
      KEY(CAMERA_FRAMES_DIR),
      KEY(TERMINAL_LOGS_DIR),
      KEY(TOOL_OUTPUT_DIR),
      KEY(OPENCODE_DIR),
      KEY(OPENCODE_PATH),
      // Knowledge and vision
      KEY(EMBEDDING_MODEL),
      KEY(EMBEDDING_DIMENSIONS),
      KEY(VISION_MODEL),
      KEY(VISION_MAX_PIXELS),
      KEY(MAX_CHUNK_TOKENS),
      KEY(CHUNK_OVERLAP),
      KEY(MAX_CRAWL_PAGES),
      // Coding agent server
      KEY(OPENCODE_PORT),
      KEY(OPENCODE_USE_NODE),
      KEY(OPENCODE_MODEL),
      KEY(OPENCODE_BINARY_PATH),
      KEY(OPENCODE_AUTO_APPROVE),
      KEY(NODE_DIST_URL),
      // Models and providers
      KEY(OPENAI_API_KEY),
      KEY(ANTHROPIC_API_KEY),
      KEY(GOOGLE_API_KEY),
      KEY(LOCAL_MODEL_PATH),
      KEY(OLLAMA_HOST),
      KEY(DEFAULT_MODEL),
      KEY(COMPACTION_MODEL),
      KEY(TOOL_MODELS),
      KEY_CHOICE(AGENT_MODE, kAgentModes),
      KEY_CHOICE(DEFAULT_BROWSER, kBrowsers),
      // Outside services
      KEY(SMTP_HOST),
      KEY(SMTP_PORT),
      KEY(SMTP_USER),
      KEY(SMTP_PASSWORD),
      KEY(IMAP_HOST),
      KEY(IMAP_USER),
      KEY(IMAP_PASSWORD),
      KEY(TWILIO_ACCOUNT_SID),
      KEY(TWILIO_AUTH_TOKEN),
      KEY(TWILIO_PHONE_NUMBER),
      KEY(USER_PHONE_NUMBER),
      KEY(TELEGRAM_BOT_TOKEN),
      KEY(TELEGRAM_CHAT_ID),
      KEY(DISCORD_BOT_TOKEN),
      KEY(DISCORD_CHANNEL_ID),
      KEY(BLUEBUBBLES_URL),
      KEY(BLUEBUBBLES_PASSWORD),
      KEY(BLUEBUBBLES_CHAT_ID),
      KEY(TELEGRAM_API_BASE),
      KEY(TWILIO_API_BASE),
      KEY(ELEVENLABS_API_KEY),
      KEY(ELEVENLABS_VOICE_ID),
      KEY(AZURE_SPEECH_KEY),
      KEY(AZURE_SPEECH_REGION),
      KEY(GITHUB_TOKEN),
      KEY(VERCEL_TOKEN),
      KEY(NEON_API_KEY),
      // The maker's cloud
      KEY(HALVO_CLIENT_ID),
      KEY(HALVO_OAUTH_URL),
      KEY(HALVO_BACKEND_URL),
      KEY(HALVO_SUPABASE_URL),
      KEY(HALVO_SUPABASE_ANON_KEY),
      KEY(HALVO_PHONE_PROXY_URL),
      KEY(HALVO_RELEASES_URL),
      KEY(ORBEK_TUNNEL_URL),
      // Agent, tools and sandbox
      KEY(AGENT_API_KEY),
      KEY(MCP_SERVERS),
      KEY(LSP_ENABLED),
      KEY(TERMINAL_REQUIRE_APPROVAL),
      KEY(TUNNEL_REQUIRE_APPROVAL),
      KEY(ALLOWED_DIRECTORIES),
      KEY_CHOICE(FILESYSTEM_MODE, kFilesystemModes),
      KEY(EXTRA_ALLOWED_DIRECTORIES),
      KEY(AI_SEARCH_ENABLED),
      KEY(BRAVE_SEARCH_URL),
      KEY(DUCKDUCKGO_URL),
      // Senses
      KEY(CAMERA_MODE),
      KEY(AUDIO_MODE),
      KEY(AUDIO_RETENTION_MINUTES),
      KEY(AUDIO_CONTEXT_MINUTES),
      KEY_EMPTY_DEFAULT(WAKE_WORD_ENABLED),
      KEY(WAKE_WORD_MODEL),
      KEY(WAKE_WORD_VARIANTS),
      KEY_EMPTY_DEFAULT(WAKE_WORD_THRESHOLD),
      KEY_EMPTY_DEFAULT(WAKE_WORD_LISTEN_TIMEOUT),
      // Server and application
      KEY(BACKEND_HOST),
      KEY(BACKEND_PORT),
      KEY(FRONTEND_PORT),
      KEY(BACKEND_PUBLIC_URL),
      KEY(DEV_MODE),
      KEY(HALVO_PHONE_DEV_MODE),
      KEY(ONBOARDING_COMPLETE),
      KEY(LEARNING_ACTIVATED),
      KEY(MEMORY_COMPACTION_INTERVAL_HOURS),
      KEY(MEMORY_MAX_CATEGORY_CHARS),
      KEY(LANGUAGE),
      KEY(THEME),
      KEY(HALVO_POLLING_INTERVAL_SECONDS),
      KEY(TASK_POLLING_ENABLED),
      KEY(TASK_POLLING_INTERVAL_SECONDS),
      KEY(QUICK_CHAT_AUTO_MIC),
      KEY(QUICK_CHAT_AUTO_SCREENSHOT),
      KEY(QUICK_CHAT_COMMANDS),
      KEY(MIC_DEVICE_ID),
      KEY(MIC_DEVICE_LABEL),
      KEY(RECAP_AEC_ENABLED),
      KEY(RECAP_HEADSET_MODE),
  };
  return table;
}

#undef KEY
#undef KEY_CHOICE
#undef KEY_EMPTY_DEFAULT

// Returns null for an unknown name, which merge_env_file uses to drop foreign lines from env
// files.
const Key* find_key(std::string_view name) {
  for (const auto& k : keys()) {
    if (k.name == name) return &k;
  }
  return nullptr;
}

std::string join_choices(std::span<const std::string_view> choices) {
  std::string out;
  for (const auto c : choices) {
    if (!out.empty()) out += ", ";
    out += c;
  }
  return out;
}

// Sets `key` of `s` from its text form; returns the refusal text when the value is refused.
std::optional<std::string> assign(Settings& s, const Key& key, const std::string& text) {
  const std::string name(key.name);
  // For the three keys marked so, `WAKE_WORD_THRESHOLD=` restores the default of a fresh Settings
  // object, also when the field was changed earlier.
  if (key.empty_means_default && text.empty()) {
    static const Settings defaults;
    // The member pointer applies to both objects, so this one line copies whatever type the field
    // has.
    std::visit([&](auto member) { s.*member = defaults.*member; }, key.field);
    return std::nullopt;
  }
  // The type of the field decides the parsing. A refusal returns its text before the field is
  // written, so the field keeps the value it had.
  return std::visit(
      [&](auto member) -> std::optional<std::string> {
        using T = std::remove_reference_t<decltype(s.*member)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // Compared as typed: "Local" is refused where "local" is a choice.
          if (!key.choices.empty() &&
              std::find(key.choices.begin(), key.choices.end(), text) == key.choices.end()) {
            return name + " must be one of: " + join_choices(key.choices);
          }
          s.*member = text;
        } else if constexpr (std::is_same_v<T, bool>) {
          const auto v = parse_bool(text);
          if (!v) return name + " must be true or false";
          s.*member = *v;
        } else if constexpr (std::is_same_v<T, int>) {
          const auto v = parse_int(text);
          if (!v) return name + " must be a whole number";
          s.*member = *v;
        } else if constexpr (std::is_same_v<T, double>) {
          const auto v = parse_double(text);
          if (!v) return name + " must be a decimal number";
          s.*member = *v;
        } else {
          // An empty path would point into the working folder: keep the default instead.
          if (!text.empty()) s.*member = fs::path(text);
        }
        return std::nullopt;
      },
      key.field);
}

bool tunnel_url_allowed(std::string_view raw) {
  if (raw.empty()) return true;
  // Kept as a string of its own because `rest` is a view into it.
  const std::string v = halvo::text::ascii_lower(halvo::text::trim(raw));
  if (v.starts_with("wss://")) return true;
  if (!v.starts_with("ws://")) return false;
  std::string_view rest = std::string_view(v).substr(5);
  if (rest.starts_with("localhost")) {
    // Both host names are nine characters long.
    rest.remove_prefix(9);
  } else if (rest.starts_with("127.0.0.1")) {
    rest.remove_prefix(9);
  } else {
    return false;
  }
  if (rest.starts_with(':')) {
    rest.remove_prefix(1);
    // A colon must be followed by at least one digit: in "localhost:80/x" two are taken and "/x"
    // is left, while "localhost:/x" is refused.
    const auto digits = rest.find_first_not_of("0123456789");
    const auto n = digits == std::string_view::npos ? rest.size() : digits;
    if (n == 0) return false;
    rest.remove_prefix(n);
  }
  return rest.empty() || rest.front() == '/';
}

// Derives the default folders from one data folder. This runs before the keys are assigned, so a
// later DATA_DIR key changes that field alone and does not move the folders under it.
void set_data_paths(Settings& s, const fs::path& data) {
  s.DATA_DIR = data;
  s.SOUL_DIR = data / "content/soul";
  s.MEMORIES_DIR = data / "content/memories";
  s.SKILLS_DIR = data / "content/skills";
  s.LEARNED_SKILLS_DIR = data / "content/learned_skills";
  s.set_workspace(data / "workspace");
  s.KB_DIR = data / "kb";
  s.KB_UPLOADS_DIR = data / "kb/uploads";
  s.CHROMADB_DIR = data / "kb/chromadb";
  s.MEDIA_DIR = data / "media";
  s.AUDIO_DIR = data / "media/audio";
  s.AUDIO_SEGMENTS_DIR = data / "media/audio_segments";
  s.CAMERA_FRAMES_DIR = data / "media/camera_frames";
  s.TERMINAL_LOGS_DIR = data / "logs/terminal";
  s.TOOL_OUTPUT_DIR = data / "tool-output";
  s.OPENCODE_DIR = data / "opencode";
}

std::optional<std::string> env_file_override(const EnvLookup& env) {
  // The first name wins when both variables are set to something.
  if (auto v = non_empty(env("HALVO_PHONE_ENV_FILE"))) return v;
  return non_empty(env("HALVOKESSA_ENV_FILE"));
}

// Adds a file's known keys to `raw`. Later calls overwrite earlier ones, and within a file the
// last line of a key wins. A missing file changes nothing, but one that cannot be read stops the
// build.
void merge_env_file(const fs::path& path, std::map<std::string, std::string>& raw) {
  std::optional<std::vector<EnvEntry>> entries;
  try {
    entries = read_env_file(path);
  } catch (const fs::filesystem_error& e) {
    throw SettingsError("Could not read env file " + path.string() + ": " + e.code().message());
  }
  if (entries) {
    for (auto& e : *entries) {
      if (find_key(e.key)) raw[e.key] = std::move(e.value);
    }
  }
}

// The managed keys of the shipped template override whatever was loaded (development runs).
void apply_managed_overrides(Settings& s, const fs::path& template_file) {
  std::error_code ec;
  if (!fs::exists(template_file, ec)) return;
  std::ifstream in(template_file, std::ios::binary);
  if (!in) {
    spdlog::warn("Could not read {} for managed settings", template_file.string());
    return;
  }
  std::ostringstream text;
  text << in.rdbuf();
  for (const auto& e : parse_managed_env_text(text.str())) {
    // An empty entry in the template does not clear the value loaded before.
    if (e.value.empty()) continue;
    if (std::find(MANAGED_KEYS.begin(), MANAGED_KEYS.end(), e.key) == MANAGED_KEYS.end()) continue;
    const Key* key = find_key(e.key);
    if (!key) continue;
    // Flags, whole numbers and texts are handled; a decimal or path field has no branch and stays
    // as it was.
    std::visit(
        [&](auto member) {
          using T = std::remove_reference_t<decltype(s.*member)>;
          if constexpr (std::is_same_v<T, bool>) {
            const auto v = halvo::text::ascii_lower(e.value);
            s.*member = v == "true" || v == "1" || v == "yes";
          } else if constexpr (std::is_same_v<T, int>) {
            // A number that does not parse leaves the loaded value in place and is not reported,
            // unlike in assign().
            if (const auto v = parse_int(e.value)) s.*member = *v;
          } else if constexpr (std::is_same_v<T, std::string>) {
            s.*member = e.value;
          }
        },
        key->field);
  }
}

// ---- App settings (JSON values) ----

std::optional<std::string> as_text(const json::value& v) {
  // Numbers and flags are not turned into text; the caller treats them as refused.
  if (!v.is_string()) return std::nullopt;
  return std::string(v.get_string());
}

// Accepts a JSON number or a text holding one, such as "0.5". Flags, null, lists and objects give
// nothing.
std::optional<double> as_double(const json::value& v) {
  switch (v.kind()) {
    case json::kind::int64:
      return static_cast<double>(v.get_int64());
    case json::kind::uint64:
      return static_cast<double>(v.get_uint64());
    case json::kind::double_:
      return std::isfinite(v.get_double()) ? std::optional(v.get_double()) : std::nullopt;
    case json::kind::string:
      return parse_double(v.get_string());
    default:
      return std::nullopt;
  }
}

// A whole number from a number (a decimal is truncated) or from a text holding one.
std::optional<long long> as_whole(const json::value& v) {
  // Below 2^53 (about 9.007e15), so the whole numbers up to it are exact in a double and the cast
  // to long long stays in range.
  constexpr double kLimit = 9e15;
  switch (v.kind()) {
    case json::kind::int64:
      return v.get_int64();
    case json::kind::uint64:
      // A value above the signed range is capped rather than wrapped to a negative number.
      return v.get_uint64() > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())
                 ? std::numeric_limits<long long>::max()
                 : static_cast<long long>(v.get_uint64());
    case json::kind::double_: {
      const double d = v.get_double();
      if (!std::isfinite(d)) return std::nullopt;
      // Truncates toward zero: 3.9 gives 3 and -3.9 gives -3, while 1e300 is held at 9e15. The
      // text "3.9" takes the next branch and is refused there.
      return static_cast<long long>(std::clamp(std::trunc(d), -kLimit, kLimit));
    }
    case json::kind::string:
      return parse_integer(v.get_string());
    default:
      return std::nullopt;
  }
}

// The result is of the wanted kind as long as the fallback is, so callers can take the object or
// array out without testing it.
json::value decode_or(std::string_view text, json::kind wanted, json::value fallback) {
  std::error_code ec;
  auto v = json::parse(text, ec);
  if (ec || v.kind() != wanted) return fallback;
  return v;
}


// Without a PATH nothing is found; there is no built-in folder list at this point.
bool is_executable_on_path(const std::optional<std::string>& path_var, std::string_view name) {
  return path_var && halvo::process::find_program(name, *path_var).has_value();
}

// The document tools are looked up on every settings read; the PATH walk (a stat per directory)
// is remembered for a few seconds per PATH value, so a tool installed meanwhile shows up soon.
bool tool_on_path(const std::optional<std::string>& path_var, std::string_view name) {
  struct Entry {
    std::string path_var;
    std::string name;
    bool found;
    std::chrono::steady_clock::time_point at;
  };
  static std::mutex mutex;
  static std::vector<Entry> cache;
  constexpr auto kFresh = std::chrono::seconds(5);
  const auto now = std::chrono::steady_clock::now();
  // The PATH text is part of the cache key, so settings built with different environments do not
  // share an answer.
  const std::string var = path_var.value_or(std::string());
  // Held during the PATH walk as well, so callers that arrive together wait for one result instead
  // of each walking the folders.
  std::lock_guard lock(mutex);
  for (auto& e : cache) {
    if (e.name != name || e.path_var != var) continue;
    // An old entry is renewed in place, so a pair of PATH and name has one entry. The steady clock
    // keeps its age right when the system time is changed.
    if (now - e.at >= kFresh) {
      e.found = is_executable_on_path(path_var, name);
      e.at = now;
    }
    return e.found;
  }
  // Limits growth when many PATH values come by. With the two tool names used here, eight
  // different PATH values fill it, and the next new one starts it afresh.
  if (cache.size() >= 16) cache.clear();
  const bool found = is_executable_on_path(path_var, name);
  cache.push_back(Entry{var, std::string(name), found, now});
  return found;
}

void copy_keeping_times(const fs::path& from, const fs::path& to) {
  // An existing target is left as it is and does not raise an error.
  fs::copy_file(from, to, fs::copy_options::skip_existing);
  struct stat st {};
  if (::stat(from.c_str(), &st) == 0) {
    // utimensat expects the access time first and the modification time second.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, to.c_str(), times, 0);
  }
}

}  // namespace

// ---- Building ----

Settings Settings::build(EnvLookup env, fs::path project_root) {
  Settings s;
  // Kept so that getenv() and env_file_path() ask the same source later that the build used.
  s.env_ = env;
  s.PROJECT_ROOT = project_root;
  auto data = non_empty(env("HALVO_PHONE_DATA_PATH"));
  if (!data) data = non_empty(env("HALVOKESSA_DATA_PATH"));
  // Sets defaults for all data folders. It has to come before the keys are assigned, or it would
  // overwrite folders that the user configured.
  set_data_paths(s, data ? fs::path(*data) : project_root / "data");
  s.OPENCODE_PATH = project_root / "vendor/opencode";

  // Env file(s), then the process environment over them.
  std::map<std::string, std::string> raw;
  // An override file replaces both project files rather than being layered over them.
  const auto override_file = env_file_override(env);
  if (override_file) {
    merge_env_file(*override_file, raw);
  } else {
    merge_env_file(project_root / ".env.electron", raw);
    // Merged second, so its values win over those of .env.electron.
    merge_env_file(project_root / ".env.local", raw);
  }
  for (const auto& key : keys()) {
    // A variable that is set but empty still counts and hides the env file's value.
    if (auto v = env(std::string(key.name))) raw[std::string(key.name)] = std::move(*v);
  }

  // Refusals are collected so that one failed start names all the bad values, one per line.
  std::vector<std::string> refusals;
  for (const auto& key : keys()) {
    const auto it = raw.find(std::string(key.name));
    // A key found in no source keeps its default.
    if (it == raw.end()) continue;
    if (auto refusal = assign(s, key, it->second)) refusals.push_back(std::move(*refusal));
  }
  // Checked after the loop, when the field has its final value whichever source it came from.
  if (!tunnel_url_allowed(s.ORBEK_TUNNEL_URL)) refusals.emplace_back(texts::kTunnelUrlRefused);
  if (!refusals.empty()) {
    std::string message;
    for (const auto& r : refusals) message += (message.empty() ? "" : "\n") + r;
    throw SettingsError(message);
  }

  // These values go over the process environment as well, because they are applied after it. An
  // override file or HALVO_PHONE_DEV_MODE turns this step off.
  if (!override_file && !s.HALVO_PHONE_DEV_MODE) {
    apply_managed_overrides(s, project_root / ".env.electron");
    // The template is checked like every other source: it must not open a cleartext tunnel.
    if (!tunnel_url_allowed(s.ORBEK_TUNNEL_URL)) {
      throw SettingsError(std::string(texts::kTunnelUrlRefused));
    }
  }

  // Has to be last: the file is found through DATA_DIR, which the keys above may have changed, and
  // what it holds wins over the env files and the environment.
  s.load_app_settings();
  return s;
}

Settings Settings::build(const EnvMap& env, fs::path project_root) {
  // The map is captured by value, because the lookup is stored in the settings and outlives the
  // caller's map.
  return build(
      [env](const std::string& name) -> std::optional<std::string> {
        const auto it = env.find(name);
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      std::move(project_root));
}

Settings Settings::from_process_environment() {
  return build(
      [](const std::string& name) -> std::optional<std::string> {
        // The leading :: is needed, as plain getenv would name the member function of Settings.
        // The text is copied because the C library owns the returned pointer.
        const char* v = ::getenv(name.c_str());
        if (!v) return std::nullopt;
        return std::string(v);
      },
      default_project_root());
}

fs::path Settings::default_project_root() {
  std::error_code ec;
  // On Linux this link leads to the running program, so the root is the program's folder wherever
  // it was started from. The current folder is the fallback when the link cannot be read.
  const auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) return exe.parent_path();
  return fs::current_path(ec);
}

std::optional<std::string> Settings::getenv(const std::string& name) const {
  // An object that did not go through build() has no lookup, so names read as unset.
  if (!env_) return std::nullopt;
  return env_(name);
}

// ---- Derived values ----

fs::path Settings::vision_dir() const { return CAMERA_FRAMES_DIR; }

fs::path Settings::app_settings_file() const { return DATA_DIR / "app_settings.json"; }

fs::path Settings::env_file_path() const {
  if (env_) {
    // Uses the same override as build(), so a saved value goes into the file that the next start
    // reads. Otherwise it is the later of the two project files.
    if (auto v = env_file_override(env_)) return fs::path(*v);
  }
  return PROJECT_ROOT / ".env.local";
}

fs::path Settings::soul_file() const { return SOUL_DIR / "soul.md"; }

fs::path Settings::long_memory_file() const { return MEMORIES_DIR / "index.md"; }

std::vector<std::pair<std::string, fs::path>> Settings::memory_files() const {
  std::vector<std::pair<std::string, fs::path>> out;
  // A fixed set, in this order. The index.md of long_memory_file() is not among them.
  for (const char* category : {"my_human", "contacts", "computer", "projects", "deep_memory"}) {
    out.emplace_back(category, MEMORIES_DIR / (std::string(category) + ".md"));
  }
  return out;
}

// Looks the name up among the known files instead of building a path from it, so an unknown
// category gives nothing.
std::optional<fs::path> Settings::get_memory_file(std::string_view category) const {
  for (auto& [name, path] : memory_files()) {
    if (name == category) return path;
  }
  return std::nullopt;
}

std::vector<std::string> Settings::allowed_directories_list() const {
  std::vector<std::string> out;
  std::string_view rest = ALLOWED_DIRECTORIES;
  while (true) {
    const auto comma = rest.find(',');
    // Without a comma `comma` is npos and substr takes all the rest, so the last entry needs no
    // special case. " /a, ,/b" gives "/a" and "/b".
    const auto entry = halvo::text::trim(rest.substr(0, comma));
    if (!entry.empty()) out.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

json::object Settings::get_tool_models() const {
  // Broken JSON, or JSON that is not an object, reads as no models at all.
  return decode_or(TOOL_MODELS, json::kind::object, json::object()).get_object();
}

std::string Settings::get_model_for_tool_category(std::string_view category) const {
  const auto models = get_tool_models();
  // A missing, empty or non-text entry falls through to the default model.
  if (const auto* v = models.if_contains(category);
      v && v->is_string() && !v->get_string().empty()) {
    return std::string(v->get_string());
  }
  return DEFAULT_MODEL;
}

// "system" stands for playwright here; the other choices are returned as they are.
std::string Settings::resolve_browser() const {
  if (DEFAULT_BROWSER != "system") return DEFAULT_BROWSER;
  return "playwright";
}

std::string Settings::resolve_language() const {
  // Any other value, the empty one included, leaves the decision to the locale variables.
  if (LANGUAGE == "en" || LANGUAGE == "fr") return LANGUAGE;
  // The operating system's default locale, read as the C library does.
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG", "LANGUAGE"}) {
    // This is the member getenv, so it reads the lookup given to build(), which a test can replace
    // by a map.
    const auto v = non_empty(getenv(name));
    if (!v) continue;
    // The first variable that is set decides and later ones are not consulted. "fr_CA.UTF-8" gives
    // "fr", while "C" gives "en".
    return halvo::text::ascii_lower(*v).starts_with("fr") ? "fr" : "en";
  }
  return "en";
}

DocumentToolsFound Settings::document_tools_found() const {
  // PATH comes from the settings' own lookup too, and a missing one makes both tools count as
  // absent.
  const auto path_var = getenv("PATH");
  return {.french = resolve_language() == "fr",
          .pdftotext = tool_on_path(path_var, "pdftotext"),
          .docx2txt = tool_on_path(path_var, "docx2txt")};
}

DocumentTools Settings::get_document_tools() const {
  const auto found = document_tools_found();
  const bool fr = found.french;
  // Starts from the defaults; method and instruction are filled in only for a tool that was found.
  // The spreadsheet entry gets its extensions and nothing more.
  DocumentTools tools;
  tools.pdf.extensions = {".pdf"};
  tools.docx.extensions = {".docx", ".doc"};
  tools.xlsx.extensions = {".xlsx", ".xls"};
  // This backend ships no document readers of its own; the terminal tools are used when present.
  if (found.pdftotext) {
    tools.pdf.available = true;
    tools.pdf.method = "pdftotext";
    tools.pdf.instruction = fr ? "Pour lire un PDF: `pdftotext CHEMIN_FICHIER -`"
                               : "To read a PDF: `pdftotext FILE_PATH -`";
  }
  if (found.docx2txt) {
    tools.docx.available = true;
    tools.docx.method = "docx2txt";
    tools.docx.instruction = fr ? "Pour lire un fichier Word: `docx2txt CHEMIN_FICHIER -`"
                                : "To read a Word file: `docx2txt FILE_PATH -`";
  }
  return tools;
}

// ---- App settings ----

namespace {

// std::get throws when the stored member pointer is of another type, so the `type` and `member` of
// a table row must agree.
template <typename T>
T& member_of(Settings& s, const AppSetting& a) {
  return s.*std::get<T Settings::*>(a.member);
}

template <typename T>
const T& member_of(const Settings& s, const AppSetting& a) {
  return s.*std::get<T Settings::*>(a.member);
}

// The entries of a command list that are objects with a text `trigger` not blank once trimmed
// and a text `action` (a non-empty one when `need_action`), as {trigger, action}.
json::array kept_commands(const json::array& list, bool need_action) {
  // Builds new objects, so other fields of an entry are dropped. {"trigger":" hi
  // ","action":"x","n":1} becomes {"trigger":"hi","action":"x"}; the action is not trimmed.
  json::array kept;
  for (const auto& entry : list) {
    const auto* obj = entry.if_object();
    if (!obj) continue;
    const auto* trigger = obj->if_contains("trigger");
    const auto* action = obj->if_contains("action");
    if (!trigger || !trigger->is_string() || !action || !action->is_string()) continue;
    const auto trimmed = halvo::text::trim(trigger->get_string());
    if (trimmed.empty() || (need_action && action->get_string().empty())) continue;
    kept.push_back(json::object{{"trigger", trimmed}, {"action", *action}});
  }
  return kept;
}

// A number for a Decimal or Whole setting, by its range rule; nothing when refused.
std::optional<double> in_range(const AppSetting& a, double n, OutOfRange rule) {
  // Both limits are allowed. With limits 1 and 10, a 12 gives nothing under Ignored and 10 under
  // Clamped.
  if (n >= a.lo && n <= a.hi) return n;
  if (rule == OutOfRange::Ignored) return std::nullopt;
  return std::clamp(n, a.lo, a.hi);
}

// Stores a Decimal as double and anything else as int. On false the field has not been touched.
bool apply_number(Settings& s, const AppSetting& a, const json::value& v, OutOfRange rule) {
  if (a.type == AppType::Decimal) {
    const auto d = as_double(v);
    const auto kept = d ? in_range(a, *d, rule) : std::nullopt;
    if (!kept) return false;
    member_of<double>(s, a) = *kept;
    return true;
  }
  const auto n = as_whole(v);
  const auto kept = n ? in_range(a, static_cast<double>(*n), rule) : std::nullopt;
  if (!kept) return false;
  // The value lies between the row's limits by now, so the limits of a Whole setting have to fit
  // in an int for this cast.
  member_of<int>(s, a) = static_cast<int>(*kept);
  return true;
}

}  // namespace

// Returns a pointer into APP_SETTINGS, or null for an unknown name.
const AppSetting* find_app_setting(std::string_view name) {
  for (const auto& a : APP_SETTINGS) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

const std::vector<const AppSetting*>& app_settings_in_patch_order() {
  static const std::vector<const AppSetting*> order = [] {
    std::vector<const AppSetting*> out;
    for (const auto& a : APP_SETTINGS) {
      // A step of 0 or less keeps a setting out of the list.
      if (a.patch_step > 0) out.push_back(&a);
    }
    // std::sort does not keep the order of equal elements, so settings whose order matters need
    // different steps.
    std::sort(out.begin(), out.end(),
              [](const AppSetting* x, const AppSetting* y) { return x->patch_step < y->patch_step; });
    return out;
  }();
  return order;
}

// Gives the JSON form of a setting. Tool models and commands are stored as JSON text and decoded
// here, so they come out as an object and an array even when the text is broken.
json::value app_setting_value(const Settings& s, const AppSetting& a) {
  switch (a.type) {
    case AppType::Flag:
      return member_of<bool>(s, a);
    case AppType::Text:
    case AppType::Choice:
      return json::value(member_of<std::string>(s, a));
    case AppType::Decimal:
      return member_of<double>(s, a);
    case AppType::Whole:
      return member_of<int>(s, a);
    case AppType::ToolModels:
      return s.get_tool_models();
    case AppType::Commands: {
      const auto& text = member_of<std::string>(s, a);
      return decode_or(text.empty() ? "[]" : text, json::kind::array, json::array());
    }
    case AppType::Workspace:
      return json::value(member_of<fs::path>(s, a).string());
  }
  // Reached only by a type outside the enumeration.
  return nullptr;
}

// Applies a value read from the settings file. False means it was refused and the setting keeps
// its current value.
bool apply_stored_app_setting(Settings& s, const AppSetting& a, const json::value& v) {
  switch (a.type) {
    case AppType::Flag:
      // Accepts any JSON kind: 0, null, "" and empty lists or objects switch the flag off, and any
      // non-empty text switches it on.
      member_of<bool>(s, a) = truthy(v);
      return true;
    case AppType::Text: {
      auto t = as_text(v);
      if (!t || (a.non_empty && t->empty())) return false;
      member_of<std::string>(s, a) = std::move(*t);
      return true;
    }
    case AppType::Choice: {
      auto t = as_text(v);
      // Must match one of the row's choices exactly.
      if (!t || std::find(a.choices.begin(), a.choices.end(), *t) == a.choices.end()) return false;
      member_of<std::string>(s, a) = std::move(*t);
      return true;
    }
    case AppType::Decimal:
    case AppType::Whole:
      return apply_number(s, a, v, a.out_of_range);
    case AppType::ToolModels:
      if (!v.is_object()) return false;
      // The field is a string, so the object is kept as JSON text, which get_tool_models() parses
      // again.
      member_of<std::string>(s, a) = json::serialize(v);
      return true;
    case AppType::Commands:
      if (!v.is_array()) return false;
      // Entries with an empty action are kept here, while a patch under CommandsWithAction drops
      // them.
      member_of<std::string>(s, a) = json::serialize(kept_commands(v.get_array(), false));
      return true;
    case AppType::Workspace: {
      // The same "~" as the sandbox's; a folder that is not absolute after it is no workspace.
      auto t = as_text(v);
      if (!t || t->empty()) return false;
      const fs::path dir = expand_home(*t);
      // The home folder itself is refused as well as a relative path, so "~" alone is not accepted
      // but "~/work" is.
      if (!dir.is_absolute() || dir == home_folder()) return false;
      // Goes through set_workspace so that the documents and applications folders move along.
      s.set_workspace(dir);
      return true;
    }
  }
  return false;
}

void copy_app_setting(Settings& s, const Settings& from, const AppSetting& a) {
  // The row names one member only, while a workspace carries two more folders that would otherwise
  // keep pointing into the old one.
  if (a.type == AppType::Workspace) {
    s.DOCUMENTS_DIR = from.DOCUMENTS_DIR;
    s.PROJECTS_DIR = from.PROJECTS_DIR;
  }
  std::visit([&](auto member) { s.*member = from.*member; }, a.member);
}

// Applies a value under the row's patch rule. Some rules differ from those for stored values; the
// rest are passed on to apply_stored_app_setting.
bool apply_patched_app_setting(Settings& s, const AppSetting& a, const json::value& v) {
  switch (a.patch) {
    // Brings a number to the nearest limit whatever the row's own out-of-range rule says.
    case PatchRule::Clamped:
      return apply_number(s, a, v, OutOfRange::Clamped);
    // Lets a text be cleared by a patch even when the row marks it as non-empty for stored values.
    case PatchRule::EmptyTextToo: {
      auto t = as_text(v);
      if (!t) return false;
      member_of<std::string>(s, a) = std::move(*t);
      return true;
    }
    case PatchRule::CommandsWithAction:
      if (!v.is_array()) return false;
      member_of<std::string>(s, a) = json::serialize(kept_commands(v.get_array(), true));
      return true;
    // These four get the stored rules and nothing extra at this point, so a caller that wants more
    // checks has to make them before the call.
    case PatchRule::AsStored:
    case PatchRule::KnownModel:
    case PatchRule::MergedCategories:
    case PatchRule::ExistingFolders:
      break;
  }
  return apply_stored_app_setting(s, a, v);
}

void Settings::apply_app_settings(const json::object& values) {
  for (const auto& a : APP_SETTINGS) {
    // The result is ignored on purpose of the loop: a refused value keeps the current setting and
    // the remaining ones still apply. Names outside the table are not looked at.
    if (const auto* v = values.if_contains(a.name)) apply_stored_app_setting(*this, a, *v);
  }
}

json::object Settings::export_app_settings() const {
  json::object out;
  // Writes all rows in table order, under the same names that apply_app_settings reads.
  for (const auto& a : APP_SETTINGS) out.emplace(a.name, app_setting_value(*this, a));
  return out;
}

// Keeps the three folders in step. Setting WORKSPACE_DIR alone would leave the other two under the
// old folder.
void Settings::set_workspace(const fs::path& dir) {
  WORKSPACE_DIR = dir;
  DOCUMENTS_DIR = dir / "documents";
  PROJECTS_DIR = dir / "applications";
}

void Settings::load_app_settings() {
  const fs::path file = app_settings_file();
  std::error_code ec;
  // No file is the normal state before anything was saved, so it is not logged. A file that is
  // unreadable, malformed or not an object gives a warning, and the settings stay as built.
  if (!fs::exists(file, ec)) return;
  const auto warn = [&](std::string_view error) {
    spdlog::warn(fmt::runtime(texts::kAppSettingsLoadFailed), file.string(), error);
  };
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    warn(std::error_code(errno ? errno : EIO, std::generic_category()).message());
    return;
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto value = json::parse(text.str(), ec);
  if (ec) {
    warn(ec.message());
    return;
  }
  if (!value.is_object()) {
    warn("not a JSON object");
    return;
  }
  // Reached only with a complete object, so a damaged file is never applied in part.
  apply_app_settings(value.get_object());
}

void Settings::ensure_data_directories() const {
  for (const auto& dir :
       {SOUL_DIR, MEMORIES_DIR, SKILLS_DIR / "basic", SKILLS_DIR / "standard",
        SKILLS_DIR / "advanced", LEARNED_SKILLS_DIR, DOCUMENTS_DIR, PROJECTS_DIR, KB_DIR,
        KB_UPLOADS_DIR, CHROMADB_DIR, AUDIO_DIR, AUDIO_SEGMENTS_DIR, CAMERA_FRAMES_DIR,
        TERMINAL_LOGS_DIR, TOOL_OUTPUT_DIR, DATA_DIR / "telegram"}) {
    // Creates missing parents and accepts folders that exist; any other failure throws, as no
    // error code is passed.
    fs::create_directories(dir);
  }
  std::error_code ec;
  // An existing soul file is never overwritten, so changes made to it survive a restart.
  if (fs::exists(soul_file(), ec)) return;
  const fs::path shipped = PROJECT_ROOT / "data/content/soul";
  // The folder under the project root is preferred whenever it exists, even if it lacks the
  // template; SOUL_DIR is tried only without it. With no template found, no soul file is made.
  const fs::path source = (fs::is_directory(shipped, ec) ? shipped : SOUL_DIR) / "soul.default.md";
  if (fs::exists(source, ec)) copy_keeping_times(source, soul_file());
}

// ---- The process-wide object ----

namespace {
// Covers creating and replacing the object below, not the use of the references that settings()
// hands out.
std::mutex g_settings_mutex;
std::optional<Settings> g_settings;
}  // namespace

Settings& settings() {
  std::lock_guard lock(g_settings_mutex);
  // If the build throws, nothing has been stored, so the exception reaches the caller and the next
  // call tries again.
  if (!g_settings) g_settings.emplace(Settings::from_process_environment());
  return *g_settings;
}

Settings& install_settings(Settings value) {
  std::lock_guard lock(g_settings_mutex);
  // Once an object exists this assigns into it, so references taken earlier stay valid and show
  // the new values.
  g_settings = std::move(value);
  return *g_settings;
}

// Decides whether a JSON value counts as true by kind: zero and empty are false, so 0.0 and {} are
// false while the text "0" is true.
bool truthy(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return false;
    case json::kind::bool_:
      return v.get_bool();
    case json::kind::int64:
      return v.get_int64() != 0;
    case json::kind::uint64:
      return v.get_uint64() != 0;
    case json::kind::double_:
      return v.get_double() != 0.0;
    case json::kind::string:
      return !v.get_string().empty();
    case json::kind::array:
      return !v.get_array().empty();
    case json::kind::object:
      return !v.get_object().empty();
  }
  return false;
}

}  // namespace vexo::config
