// The settings router: the user's app settings with their immediate effects, the keys of
// outside services (env file and process environment), the voice list and the workspace.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <system_error>

#include <boost/json/serialize.hpp>

#include "net/runtime.h"
#include "net/validate.h"
#include "vexo/config/child_env.h"
#include "vexo/config/env_file.h"
#include "vexo/config/home_path.h"
#include "vexo/database/app_settings_db.h"
#include "vexo/database/settings_db.h"
#include "vexo/routers/body_checks.h"
#include "vexo/routers/cloud_state.h"
#include "vexo/routers/core_texts.h"
#include "vexo/routers/file_ops.h"
#include "vexo/routers/neighbours.h"
#include "vexo/routers/routers.h"
#include "vexo/routers/settings_routes.h"
#include "vexo/security/sandbox.h"

namespace vexo::routers {
namespace fs = std::filesystem;
namespace json = boost::json;
using config::Settings;

namespace {

bool one_of(std::string_view v, std::initializer_list<std::string_view> allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

std::string trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return std::string(s.substr(first, s.find_last_not_of(blanks) - first + 1));
}

bool model_allowed(std::string_view id) {
  if (std::find(KNOWN_MODEL_IDS.begin(), KNOWN_MODEL_IDS.end(), id) != KNOWN_MODEL_IDS.end())
    return true;
  for (const auto& m : cloud::get_chat_models()) {
    if (m.id == id) return true;
  }
  return false;
}

json::array document_tools_list(const std::vector<std::string>& extensions) {
  json::array out;
  for (const auto& e : extensions) out.emplace_back(e);
  return out;
}

json::object document_tool(const config::DocumentTool& t) {
  return {{"available", t.available},
          {"method", t.method},
          {"instruction", t.instruction},
          {"extensions", document_tools_list(t.extensions)}};
}

json::object settings_view(const Settings& s) {
  const json::object exported = s.export_app_settings();
  const bool signed_in = cloud::is_signed_in();
  const bool orbek = cloud::is_orbek_proxy_available();
  json::object o;
  o["default_model"] = s.DEFAULT_MODEL;
  o["agent_mode"] = s.AGENT_MODE;
  o["terminal_require_approval"] = s.TERMINAL_REQUIRE_APPROVAL;
  o["camera_mode"] = s.CAMERA_MODE;
  o["audio_mode"] = s.AUDIO_MODE;
  o["wake_word_enabled"] = s.WAKE_WORD_ENABLED;
  o["wake_word_model"] = s.WAKE_WORD_MODEL;
  o["wake_word_threshold"] = s.WAKE_WORD_THRESHOLD;
  o["wake_word_listen_timeout"] = s.WAKE_WORD_LISTEN_TIMEOUT;
  o["dev_mode"] = s.DEV_MODE;
  o["elevenlabs_voice_id"] = s.ELEVENLABS_VOICE_ID;
  o["camera_active"] = neighbours::camera_active();
  o["audio_active"] = neighbours::audio_active();
  o["camera_available"] = neighbours::camera_available();
  json::array models;
  json::object providers;
  for (const auto& m : cloud::get_chat_models()) {
    models.push_back(json::object{{"id", m.id}, {"name", m.name}, {"provider", m.provider}});
    providers[m.provider] = signed_in || orbek;
  }
  o["available_models"] = std::move(models);
  o["configured_providers"] = std::move(providers);
  o["orbek_proxy_active"] = orbek;
  o["tool_models"] = s.get_tool_models();
  json::array categories;
  for (const auto c : TOOL_CATEGORIES) categories.emplace_back(c);
  o["tool_categories"] = std::move(categories);
  const auto set = [&](const std::string& v) { return !v.empty() || signed_in; };
  o["skills"] = json::object{{"email", !s.SMTP_HOST.empty()},
                             {"phone", set(s.TWILIO_ACCOUNT_SID)},
                             {"telegram", set(s.TELEGRAM_BOT_TOKEN)},
                             {"voice", set(s.ELEVENLABS_API_KEY)},
                             {"azure_speech", set(s.AZURE_SPEECH_KEY)},
                             {"github", set(s.GITHUB_TOKEN)},
                             {"vercel", set(s.VERCEL_TOKEN)}};
  o["onboarding_complete"] = s.ONBOARDING_COMPLETE;
  o["halvo_polling_interval_seconds"] = s.HALVO_POLLING_INTERVAL_SECONDS;
  o["task_polling_enabled"] = s.TASK_POLLING_ENABLED;
  o["task_polling_interval_seconds"] = s.TASK_POLLING_INTERVAL_SECONDS;
  o["documents_dir"] = s.DOCUMENTS_DIR.string();
  o["workspace_dir"] = s.WORKSPACE_DIR.string();
  const auto tools = s.get_document_tools();
  o["document_tools"] = json::object{{"pdf", document_tool(tools.pdf)},
                                     {"docx", document_tool(tools.docx)},
                                     {"xlsx", document_tool(tools.xlsx)}};
  o["language"] = s.LANGUAGE;
  o["theme"] = s.THEME;
  o["learning_activated"] = s.LEARNING_ACTIVATED;
  o["default_browser"] = s.DEFAULT_BROWSER;
  o["resolved_browser"] = s.resolve_browser();
  o["filesystem_mode"] = s.FILESYSTEM_MODE;
  o["extra_allowed_directories"] = s.EXTRA_ALLOWED_DIRECTORIES;
  o["ai_search_enabled"] = s.AI_SEARCH_ENABLED;
  o["quick_chat_auto_mic"] = s.QUICK_CHAT_AUTO_MIC;
  o["quick_chat_auto_screenshot"] = s.QUICK_CHAT_AUTO_SCREENSHOT;
  o["quick_chat_commands"] = exported.at("quick_chat_commands");
  o["mic_device_id"] = s.MIC_DEVICE_ID;
  o["mic_device_label"] = s.MIC_DEVICE_LABEL;
  o["recap_aec_enabled"] = s.RECAP_AEC_ENABLED;
  o["recap_headset_mode"] = s.RECAP_HEADSET_MODE;
  return o;
}

const net::Schema& settings_update_schema() {
  using net::FieldType;
  static const net::Schema schema = {
      {"terminal_require_approval", FieldType::Bool},
      {"camera_mode", FieldType::String},
      {"audio_mode", FieldType::String},
      {"wake_word_enabled", FieldType::Bool},
      {"wake_word_model", FieldType::String},
      {"wake_word_variants", FieldType::String},
      {"wake_word_threshold", FieldType::Number},
      {"wake_word_listen_timeout", FieldType::Int},
      {"dev_mode", FieldType::Bool},
      {"default_model", FieldType::String},
      {"tool_models", FieldType::Object},
      {"elevenlabs_voice_id", FieldType::String},
      {"onboarding_complete", FieldType::Bool},
      {"halvo_polling_interval_seconds", FieldType::Int},
      {"task_polling_enabled", FieldType::Bool},
      {"task_polling_interval_seconds", FieldType::Int},
      {"workspace_dir", FieldType::String},
      {"language", FieldType::String},
      {"theme", FieldType::String},
      {"learning_activated", FieldType::Bool},
      {"default_browser", FieldType::String},
      {"filesystem_mode", FieldType::String},
      {"extra_allowed_directories", FieldType::String},
      {"ai_search_enabled", FieldType::Bool},
      {"quick_chat_auto_mic", FieldType::Bool},
      {"quick_chat_auto_screenshot", FieldType::Bool},
      {"quick_chat_commands", FieldType::Array},
      {"mic_device_id", FieldType::String},
      {"mic_device_label", FieldType::String},
      {"recap_aec_enabled", FieldType::Bool},
      {"recap_headset_mode", FieldType::Bool},
  };
  return schema;
}

// The given, non-null value of a field.
const json::value* given(const json::object& body, std::string_view key) {
  const auto* v = body.if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

std::string text_of(const json::value& v) { return std::string(v.get_string()); }

void set_workspace(Settings& s, const fs::path& dir) {
  s.WORKSPACE_DIR = dir;
  s.DOCUMENTS_DIR = dir / "documents";
  s.PROJECTS_DIR = dir / "applications";
}

void create_workspace_folders(const fs::path& dir) {
  fs::create_directories(dir / "documents");
  fs::create_directories(dir / "applications");
}

// Gives `s` back the values `before` held for the app settings named in `changed`.
void restore_app_settings(Settings& s, const Settings& before, const json::object& changed) {
  json::object back;
  for (const auto& [key, value] : before.export_app_settings())
    if (changed.contains(key)) back[key] = value;
  s.apply_app_settings(back);
  // Values the stored form does not take back as they were: an empty voice id, and the
  // workspace's inner folders.
  if (changed.contains("elevenlabs_voice_id")) s.ELEVENLABS_VOICE_ID = before.ELEVENLABS_VOICE_ID;
  if (changed.contains("workspace_dir")) {
    s.WORKSPACE_DIR = before.WORKSPACE_DIR;
    s.DOCUMENTS_DIR = before.DOCUMENTS_DIR;
    s.PROJECTS_DIR = before.PROJECTS_DIR;
  }
}

net::awaitable<void> save_app_settings() {
  const json::object values = config::settings().export_app_settings();
  co_await net::offload([&values] { database::save_app_setting_rows(database::engine(), values); });
}

net::awaitable<net::Response> patch_settings(net::Request& req) {
  const json::object body = net::validate_body(req, settings_update_schema());
  check_string_map(body, "tool_models");
  check_string_map_list(body, "quick_chat_commands");
  Settings& s = config::settings();

  // A workspace that a data reset would empty together with the user's own files or the data
  // is refused before anything is applied.
  if (const auto* ws = given(body, "workspace_dir")) {
    if (auto why = workspace_refusal(text_of(*ws), s.DATA_DIR))
      throw net::HttpError(400, std::string(texts::kInvalidWorkspaceField) + *why);
  }

  // What the running values were: a save that fails puts back the ones this request changed.
  const Settings before = s;
  json::object updated;
  if (const auto* v = given(body, "terminal_require_approval")) {
    s.TERMINAL_REQUIRE_APPROVAL = v->as_bool();
    updated["terminal_require_approval"] = *v;
  }
  if (const auto* v = given(body, "camera_mode")) {
    const std::string mode = text_of(*v);
    if (one_of(mode, {"off", "on_demand", "always_on"})) {
      s.CAMERA_MODE = mode;
      if (mode == "off" && neighbours::camera_active()) {
        neighbours::camera_off();
      } else if (mode == "always_on" && neighbours::camera_available() &&
                 !neighbours::camera_active()) {
        neighbours::camera_on();
      }
      updated["camera_mode"] = mode;
    }
  }
  if (const auto* v = given(body, "audio_mode")) {
    const std::string mode = text_of(*v);
    if (one_of(mode, {"off", "on_demand", "always_on"})) {
      s.AUDIO_MODE = mode;
      if (mode == "off" && neighbours::audio_active()) {
        neighbours::audio_off();
      } else if (mode == "always_on" && !neighbours::audio_active()) {
        co_await neighbours::audio_on();
      }
      updated["audio_mode"] = mode;
      if (mode == "always_on") {
        updated["audio_active"] = neighbours::audio_active();
        updated["transcription_mode"] = neighbours::transcription_mode();
      }
    }
  }
  if (const auto* v = given(body, "wake_word_enabled")) {
    s.WAKE_WORD_ENABLED = v->as_bool();
    updated["wake_word_enabled"] = *v;
  }
  if (const auto* v = given(body, "wake_word_model")) {
    s.WAKE_WORD_MODEL = text_of(*v);
    updated["wake_word_model"] = *v;
  }
  if (const auto* v = given(body, "wake_word_variants")) {
    s.WAKE_WORD_VARIANTS = text_of(*v);
    updated["wake_word_variants"] = *v;
  }
  if (const auto* v = given(body, "wake_word_threshold")) {
    s.WAKE_WORD_THRESHOLD = std::clamp(v->as_double(), 0.0, 1.0);
    updated["wake_word_threshold"] = s.WAKE_WORD_THRESHOLD;
  }
  const auto clamp_int = [](const json::value& v, std::int64_t lo, std::int64_t hi) {
    return static_cast<int>(std::clamp(v.as_int64(), lo, hi));
  };
  if (const auto* v = given(body, "wake_word_listen_timeout")) {
    s.WAKE_WORD_LISTEN_TIMEOUT = clamp_int(*v, 5, 60);
    updated["wake_word_listen_timeout"] = s.WAKE_WORD_LISTEN_TIMEOUT;
  }
  if (const auto* v = given(body, "dev_mode")) {
    s.DEV_MODE = v->as_bool();
    updated["dev_mode"] = *v;
  }
  if (const auto* v = given(body, "default_model")) {
    if (model_allowed(v->get_string())) {
      s.DEFAULT_MODEL = text_of(*v);
      updated["default_model"] = *v;
    }
  }
  if (const auto* v = given(body, "elevenlabs_voice_id")) {
    s.ELEVENLABS_VOICE_ID = text_of(*v);
    neighbours::reset_elevenlabs_tts();
    updated["elevenlabs_voice_id"] = *v;
  }
  if (const auto* v = given(body, "onboarding_complete")) {
    s.ONBOARDING_COMPLETE = v->as_bool();
    updated["onboarding_complete"] = *v;
  }
  if (const auto* v = given(body, "halvo_polling_interval_seconds")) {
    s.HALVO_POLLING_INTERVAL_SECONDS = clamp_int(*v, 5, 120);
    updated["halvo_polling_interval_seconds"] = s.HALVO_POLLING_INTERVAL_SECONDS;
  }
  if (const auto* v = given(body, "task_polling_enabled")) {
    s.TASK_POLLING_ENABLED = v->as_bool();
    updated["task_polling_enabled"] = *v;
  }
  if (const auto* v = given(body, "task_polling_interval_seconds")) {
    s.TASK_POLLING_INTERVAL_SECONDS = clamp_int(*v, 5, 120);
    updated["task_polling_interval_seconds"] = s.TASK_POLLING_INTERVAL_SECONDS;
  }
  if (const auto* v = given(body, "language")) {
    if (one_of(v->get_string(), {"en", "fr", "system"})) {
      s.LANGUAGE = text_of(*v);
      updated["language"] = *v;
    }
  }
  if (const auto* v = given(body, "theme")) {
    if (one_of(v->get_string(), {"light", "dark", "system"})) {
      s.THEME = text_of(*v);
      updated["theme"] = *v;
    }
  }
  if (const auto* v = given(body, "workspace_dir")) {
    const fs::path dir = config::expand_home(text_of(*v));
    co_await net::offload([&dir] { create_workspace_folders(dir); });
    set_workspace(s, dir);
    updated["workspace_dir"] = s.WORKSPACE_DIR.string();
    updated["documents_dir"] = s.DOCUMENTS_DIR.string();
  }
  if (const auto* v = given(body, "tool_models")) {
    json::object models = s.get_tool_models();
    for (const auto& [category, model] : v->get_object()) {
      if (std::find(TOOL_CATEGORIES.begin(), TOOL_CATEGORIES.end(), category) ==
          TOOL_CATEGORIES.end())
        continue;
      if (model.get_string().empty()) {
        models.erase(category);
      } else {
        models[category] = model;
      }
    }
    s.TOOL_MODELS = json::serialize(models);
    updated["tool_models"] = std::move(models);
  }
  if (const auto* v = given(body, "learning_activated")) {
    s.LEARNING_ACTIVATED = v->as_bool();
    updated["learning_activated"] = *v;
  }
  if (const auto* v = given(body, "default_browser")) {
    if (one_of(v->get_string(), {"system", "safari", "chrome", "playwright"})) {
      s.DEFAULT_BROWSER = text_of(*v);
      updated["default_browser"] = *v;
    }
  }
  if (const auto* v = given(body, "filesystem_mode")) {
    if (one_of(v->get_string(), {"restricted", "full"})) {
      s.FILESYSTEM_MODE = text_of(*v);
      updated["filesystem_mode"] = *v;
    }
  }
  if (const auto* v = given(body, "extra_allowed_directories")) {
    const std::string raw = text_of(*v);
    const std::string kept =
        co_await net::offload([&raw] { return kept_allowed_directories(raw); });
    s.EXTRA_ALLOWED_DIRECTORIES = kept;
    updated["extra_allowed_directories"] = kept;
  }
  if (const auto* v = given(body, "ai_search_enabled")) {
    const bool was = s.AI_SEARCH_ENABLED;
    s.AI_SEARCH_ENABLED = v->as_bool();
    updated["ai_search_enabled"] = *v;
    if (!was && s.AI_SEARCH_ENABLED) neighbours::start_rescan();
  }
  if (const auto* v = given(body, "quick_chat_auto_mic")) {
    s.QUICK_CHAT_AUTO_MIC = v->as_bool();
    updated["quick_chat_auto_mic"] = *v;
  }
  if (const auto* v = given(body, "quick_chat_auto_screenshot")) {
    s.QUICK_CHAT_AUTO_SCREENSHOT = v->as_bool();
    updated["quick_chat_auto_screenshot"] = *v;
  }
  if (const auto* v = given(body, "quick_chat_commands")) {
    json::array kept;
    for (const auto& entry : v->get_array()) {
      const auto& o = entry.get_object();
      const auto* trigger = o.if_contains("trigger");
      const auto* action = o.if_contains("action");
      if (!trigger || !action) continue;
      const std::string t = trim(trigger->get_string());
      if (t.empty() || action->get_string().empty()) continue;
      kept.push_back(json::object{{"trigger", t}, {"action", *action}});
    }
    s.QUICK_CHAT_COMMANDS = json::serialize(kept);
    updated["quick_chat_commands"] = std::move(kept);
  }
  for (const char* key : {"mic_device_id", "mic_device_label"}) {
    if (const auto* v = given(body, key)) {
      (std::string_view(key) == "mic_device_id" ? s.MIC_DEVICE_ID : s.MIC_DEVICE_LABEL) =
          text_of(*v);
      updated[key] = *v;
    }
  }
  if (const auto* v = given(body, "recap_aec_enabled")) {
    s.RECAP_AEC_ENABLED = v->as_bool();
    updated["recap_aec_enabled"] = *v;
  }
  if (const auto* v = given(body, "recap_headset_mode")) {
    s.RECAP_HEADSET_MODE = v->as_bool();
    updated["recap_headset_mode"] = *v;
  }

  if (!updated.empty()) {
    try {
      co_await save_app_settings();
    } catch (...) {
      restore_app_settings(s, before, updated);
      throw;
    }
  }
  co_return net::Response::json(json::object{{"updated", std::move(updated)}, {"success", true}});
}

// ---- API keys ----

struct KeyField {
  const char* field;
  const char* key;
  std::string Settings::*member;
};

const KeyField kKeyFields[] = {
    {"openai", "OPENAI_API_KEY", &Settings::OPENAI_API_KEY},
    {"anthropic", "ANTHROPIC_API_KEY", &Settings::ANTHROPIC_API_KEY},
    {"elevenlabs", "ELEVENLABS_API_KEY", &Settings::ELEVENLABS_API_KEY},
    {"azure_speech_key", "AZURE_SPEECH_KEY", &Settings::AZURE_SPEECH_KEY},
    {"azure_speech_region", "AZURE_SPEECH_REGION", &Settings::AZURE_SPEECH_REGION},
    {"github", "GITHUB_TOKEN", &Settings::GITHUB_TOKEN},
    {"vercel", "VERCEL_TOKEN", &Settings::VERCEL_TOKEN},
    {"neon_api_key", "NEON_API_KEY", &Settings::NEON_API_KEY},
    {"telegram_bot_token", "TELEGRAM_BOT_TOKEN", &Settings::TELEGRAM_BOT_TOKEN},
    {"twilio_account_sid", "TWILIO_ACCOUNT_SID", &Settings::TWILIO_ACCOUNT_SID},
    {"twilio_auth_token", "TWILIO_AUTH_TOKEN", &Settings::TWILIO_AUTH_TOKEN},
    {"twilio_phone_number", "TWILIO_PHONE_NUMBER", &Settings::TWILIO_PHONE_NUMBER},
    {"user_phone_number", "USER_PHONE_NUMBER", &Settings::USER_PHONE_NUMBER},
};

// Keys written as a line "KEY=" followed by at least one non-blank character.
std::vector<std::string> keys_with_values(const fs::path& env_file) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(env_file, ec)) return out;
  std::ifstream in(env_file, std::ios::binary);
  if (!in)
    throw fs::filesystem_error("cannot read env file", env_file,
                               std::error_code(errno, std::generic_category()));
  std::string line;
  while (std::getline(in, line)) {
    for (const auto& f : kKeyFields) {
      const std::string prefix = std::string(f.key) + "=";
      if (line.starts_with(prefix) && !trim(std::string_view(line).substr(prefix.size())).empty())
        out.emplace_back(f.key);
    }
  }
  return out;
}

net::awaitable<net::Response> get_api_keys(net::Request&) {
  const Settings& s = config::settings();
  const fs::path env_file = s.env_file_path();
  const auto present = co_await net::offload([&env_file] { return keys_with_values(env_file); });
  json::object in_file, loaded;
  bool differ = false;
  for (const auto& f : kKeyFields) {
    if (std::string_view(f.field) == "azure_speech_region") continue;
    const bool file = std::find(present.begin(), present.end(), f.key) != present.end();
    const bool value = !(s.*f.member).empty();
    in_file[f.field] = file;
    loaded[f.field] = value;
    differ = differ || file != value;
  }
  co_return net::Response::json(json::object{
      {"in_file", std::move(in_file)}, {"loaded", std::move(loaded)}, {"needs_restart", differ}});
}

net::awaitable<net::Response> put_api_keys(net::Request& req) {
  net::Schema schema;
  for (const auto& f : kKeyFields) schema.push_back({f.field, net::FieldType::String});
  const json::object body = net::validate_body(req, schema);

  std::vector<std::pair<const KeyField*, std::string>> taken;
  for (const auto& f : kKeyFields) {
    const auto* v = given(body, f.field);
    if (!v || v->get_string().empty()) continue;
    const std::string value = text_of(*v);
    // One line of the env file per key: a value with a line break would write other keys.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      throw net::HttpError(400, std::string("The value of ") + f.field +
                                    " must not contain a line break or NUL character");
    }
    taken.emplace_back(&f, value);
  }

  const fs::path env_file = config::settings().env_file_path();
  std::vector<config::EnvEntry> pairs;
  for (const auto& [f, value] : taken) pairs.push_back({f->key, value});
  co_await net::offload([&env_file, &pairs] {
    std::error_code ec;
    if (!fs::exists(env_file, ec)) {
      if (env_file.has_parent_path()) fs::create_directories(env_file.parent_path());
      const int fd = ::open(env_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) {
        throw fs::filesystem_error("cannot create env file", env_file,
                                   std::error_code(errno, std::generic_category()));
      }
      if (fd >= 0) ::close(fd);
    }
    // All keys in one replacement of the file: it never holds some of them only.
    config::write_env_values(env_file, pairs);
  });

  Settings& s = config::settings();
  for (const auto& [f, value] : taken) {
    config::set_child_variable(f->key, value);
    s.*(f->member) = value;
  }
  cloud::reset_clients();
  co_return net::Response::json(json::object{{"updated", true}, {"message", texts::kApiKeysSaved}});
}

// ---- Voices and workspace ----

net::awaitable<net::Response> get_voices(net::Request&) {
  const Settings& s = config::settings();
  json::array voices;
  if (!s.ELEVENLABS_API_KEY.empty() || cloud::is_proxy_active())
    voices = co_await neighbours::get_available_voices();
  co_return net::Response::json(json::object{
      {"voices", std::move(voices)}, {"current_voice_id", config::settings().ELEVENLABS_VOICE_ID}});
}

net::awaitable<net::Response> move_workspace(net::Request& req) {
  const json::object body =
      net::validate_body(req, {{"new_path", net::FieldType::String, true},
                               {"copy_content", net::FieldType::Bool, false, false}});
  const fs::path target = text_of(body.at("new_path"));
  const bool copy = body.at("copy_content").as_bool();
  const auto refuse = [](const std::string& error) {
    return net::Response::json(json::object{{"success", false}, {"error", error}});
  };
  if (!target.is_absolute()) co_return refuse(texts::kPathMustBeAbsolute);
  Settings& s = config::settings();
  if (auto why = workspace_refusal(target, s.DATA_DIR)) co_return refuse(*why);

  const fs::path current = s.WORKSPACE_DIR;
  const auto outcome = co_await net::offload([&target, &current, &copy]() -> MoveOutcome {
    create_workspace_folders(target);
    if (!copy) return {};
    return copy_workspace_entries(current, target);
  });
  if (outcome.error) co_return refuse(texts::kCopyFailed + *outcome.error);

  set_workspace(s, target);
  co_await save_app_settings();
  co_return net::Response::json(json::object{{"success", true},
                                             {"workspace_dir", s.WORKSPACE_DIR.string()},
                                             {"documents_dir", s.DOCUMENTS_DIR.string()},
                                             {"copied_items", outcome.copied}});
}

net::awaitable<net::Response> workspace_info(net::Request&) {
  const fs::path ws = config::settings().WORKSPACE_DIR;
  const auto info = co_await net::offload([&ws] {
    std::error_code ec;
    std::pair<bool, std::int64_t> out{fs::exists(ws, ec), 0};
    if (out.first && fs::is_directory(ws, ec)) {
      for (fs::directory_iterator it(ws, ec), end; !ec && it != end; it.increment(ec)) ++out.second;
    }
    return out;
  });
  co_return net::Response::json(
      json::object{{"exists", info.first}, {"item_count", info.second}, {"path", ws.string()}});
}

}  // namespace

std::string kept_allowed_directories(std::string_view list) {
  std::string out;
  std::size_t pos = 0;
  while (pos <= list.size()) {
    auto end = list.find(',', pos);
    if (end == std::string_view::npos) end = list.size();
    const std::string entry = trim(list.substr(pos, end - pos));
    pos = end + 1;
    std::error_code ec;
    if (entry.empty() || !fs::path(entry).is_absolute() || !fs::exists(entry, ec)) continue;
    if (!out.empty()) out += ",";
    out += entry;
  }
  return out;
}

MoveOutcome copy_workspace_entries(const fs::path& from, const fs::path& to) {
  MoveOutcome outcome;
  std::error_code ec;
  if (!fs::is_directory(from, ec)) return outcome;
  const auto resolved_from = fs::weakly_canonical(from, ec);
  const auto resolved_to = fs::weakly_canonical(to, ec);
  if (resolved_from == resolved_to) return outcome;
  try {
    for (const auto& entry : fs::directory_iterator(from)) {
      const fs::path dest = to / entry.path().filename();
      if (fs::exists(fs::symlink_status(dest))) continue;
      // The new workspace inside this entry: copying it would copy into itself.
      if (security::is_within(resolved_to, fs::weakly_canonical(entry.path()))) continue;
      const auto st = entry.symlink_status();
      if (fs::is_symlink(st)) {
        fs::copy_symlink(entry.path(), dest);
      } else if (fs::is_directory(st)) {
        copy_tree(entry.path(), dest);
      } else {
        copy_file_with_times(entry.path(), dest);
      }
      ++outcome.copied;
    }
  } catch (const fs::filesystem_error& e) {
    outcome.error = e.what();
  }
  return outcome;
}

net::Router settings_router() {
  net::Router r("");
  r.get("/voices", get_voices);
  r.get("/settings", [](net::Request&) -> net::awaitable<net::Response> {
    co_return net::Response::json(settings_view(config::settings()));
  });
  r.patch("/settings", patch_settings);
  r.get("/api-keys", get_api_keys);
  r.put("/api-keys", put_api_keys);
  r.post("/workspace/move", move_workspace);
  r.get("/workspace/info", workspace_info);
  return r;
}

}  // namespace vexo::routers
