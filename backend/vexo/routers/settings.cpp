// The settings router: the user's app settings with their immediate effects, the keys of
// outside services (env file and process environment), the voice list and the workspace.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <fstream>
#include <system_error>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/serializer.hpp>

#include "net/runtime.h"
#include "net/validate.h"
#include "text/text.h"
#include "vexo/config/child_env.h"
#include "vexo/config/env_file.h"
#include "vexo/config/home_path.h"
#include "vexo/database/app_settings_db.h"
#include "vexo/database/settings_db.h"
#include "vexo/llm/cloud.h"
#include "vexo/llm/llm_client.h"
#include "vexo/routers/body_checks.h"
#include "vexo/routers/core_texts.h"
#include "vexo/routers/file_ops.h"
#include "vexo/routers/routers.h"
#include "vexo/routers/settings_routes.h"
#include "vexo/routers/subsystem_calls.h"
#include "vexo/security/sandbox.h"

namespace vexo::routers {
namespace fs = std::filesystem;
namespace json = boost::json;
using config::Settings;

namespace {

// Serves the app settings, the service keys, the voice list and the workspace over HTTP, all
// working on the one Settings object from config::settings(). Reading the settings writes the JSON
// text directly through ObjectText, with the costly parts remembered between requests. A patch is
// checked first, then applied field by field with its side effects, then saved, and its fields are
// put back if anything throws. New keys go to the env file before the process environment and the
// running settings take them. Blocking file and database work is handed to net::offload, so other
// requests can run at each co_await.
bool model_allowed(std::string_view id) {
  if (std::find(KNOWN_MODEL_IDS.begin(), KNOWN_MODEL_IDS.end(), id) != KNOWN_MODEL_IDS.end())
    return true;
  for (const auto& m : llm::get_chat_models()) {
    if (m.at("id").as_string() == id) return true;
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

// A JSON object's text written member by member, in the order given, each value by Boost.JSON's
// own serializer: the text is the one serializing the whole object would give.
class ObjectText {
 public:
  // The opening brace is written at once, so a length of 1 means that no member has been written
  // yet; name() relies on this.
  explicit ObjectText(std::size_t size = 4096) {
    out_.reserve(size);
    out_ += '{';
  }
  // The serializer keeps only a pointer to the value, which is enough because drain() finishes the
  // text before this returns.
  void member(std::string_view key, const json::value& v) {
    name(key);
    sr_.reset(&v);
    drain();
  }
  void flag(std::string_view key, bool b) {
    name(key);
    out_ += b ? "true" : "false";
  }
  void text(std::string_view key, std::string_view v) {
    name(key);
    // A text with nothing to escape is written as it is, as the serializer would.
    if (std::none_of(v.begin(), v.end(), [](char c) {
          // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be
          // negative, count as below 0x20 and send plain accented text down the slower path.
          return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
        })) {
      out_ += '"';
      out_ += v;
      out_ += '"';
      return;
    }
    sr_.reset(json::string_view(v.data(), v.size()));
    drain();
  }
  // A value already in JSON text.
  void raw(std::string_view key, std::string_view json_text) {
    // The text goes in unchecked, so it must be one complete JSON value; anything else breaks the
    // whole view.
    name(key);
    out_ += json_text;
  }
  // Moves the buffer out, so the object is finished after this call and must not be written to
  // again.
  std::string done() {
    out_ += '}';
    return std::move(out_);
  }

 private:
  // The members' names are this file's own, none with a character to escape.
  void name(std::string_view key) {
    // The first member finds a length of 1 and gets no comma; after {"a":1 the length is 6, so the
    // next one does.
    if (out_.size() > 1) out_ += ',';
    out_ += '"';
    out_ += key;
    out_ += "\":";
  }
  // The serializer hands out its text in pieces of at most 1024 bytes, so a value of 2500 bytes
  // takes at least three reads. It must have been reset to a value beforehand.
  void drain() {
    char buf[1024];
    while (!sr_.done()) {
      const auto part = sr_.read(buf);
      out_.append(part.data(), part.size());
    }
  }
  // One serializer serves all members and is reset for each.
  json::serializer sr_;
  std::string out_;
};

// The parts of the view that only the build decides (the model catalogue, the tool
// categories), as JSON text, made once.
struct FixedViewParts {
  std::string models;
  std::string providers[2];  // every provider false, then true
  std::string categories;
};

// A function-local static is built by the first caller while other threads wait, so the texts are
// made once and can be shared without a lock. They are not rebuilt during the run.
const FixedViewParts& fixed_view_parts() {
  static const FixedViewParts parts = [] {
    FixedViewParts p;
    json::array models;
    json::object providers[2];
    for (const auto& m : llm::get_chat_models()) {
      const auto& model = m.as_object();
      models.push_back(json::object{{"id", model.at("id")}, {"name", model.at("name")},
                                    {"provider", model.at("provider")}});
      // Several models of one provider write the same member again, so each provider appears once,
      // at the place of its first model.
      for (int b = 0; b < 2; ++b) providers[b][model.at("provider").as_string()] = b == 1;
    }
    p.models = json::serialize(models);
    for (int b = 0; b < 2; ++b) p.providers[b] = json::serialize(providers[b]);
    json::array categories;
    for (const auto c : TOOL_CATEGORIES) categories.emplace_back(c);
    p.categories = json::serialize(categories);
    return p;
  }();
  return parts;
}

// A value kept as JSON text (the tool models, the commands) as the view shows it: decoded by
// its rule and written again. The last stored text of each setting and its view are remembered,
// since they change only when the setting is set.
std::string_view decoded_text(const Settings& s, const config::AppSetting& a) {
  struct Last {
    const config::AppSetting* setting = nullptr;
    std::string stored;
    std::string text;
  };
  // One list per thread, so no lock is needed. The returned view points into it and holds only
  // until a later call on the same thread changes that entry or grows the list; the caller copies
  // it into the output at once.
  static thread_local std::vector<Last> last;
  const std::string& stored = s.*std::get<std::string Settings::*>(a.member);
  for (auto& l : last) {
    if (l.setting != &a) continue;
    if (l.stored != stored) {
      // The text is made before the stored value is noted: if decoding throws, the old pair stays
      // together and the next call tries again.
      l.text = json::serialize(config::app_setting_value(s, a));
      l.stored = stored;
    }
    return l.text;
  }
  // First sight of this setting on this thread. Entries are matched by the address of the table
  // entry, so there is at most one per setting.
  last.push_back({&a, stored, json::serialize(config::app_setting_value(s, a))});
  return last.back().text;
}

// The document tools' view for what they depend on, made once for each.
std::string_view document_tools_text(const Settings& s) {
  static thread_local std::vector<std::pair<config::DocumentToolsFound, std::string>> made;
  // What was found is asked for on each call and serves as the key; only the building and
  // serializing of the view is saved. The list gains one entry per distinct result, and a returned
  // view holds until the list grows.
  const auto found = s.document_tools_found();
  for (const auto& [f, text] : made) {
    if (f == found) return text;
  }
  const auto tools = s.get_document_tools();
  made.emplace_back(found, json::serialize(json::object({{"pdf", document_tool(tools.pdf)},
                                                         {"docx", document_tool(tools.docx)},
                                                         {"xlsx", document_tool(tools.xlsx)}})));
  return made.back().second;
}

// One app setting of the view, by its table entry's type.
void app_member(ObjectText& o, const Settings& s, const config::AppSetting& a) {
  // Flags and texts skip the making of a json::value. Each std::get must name the type that the
  // table entry's member really has, or it throws.
  switch (a.type) {
    case config::AppType::Flag:
      o.flag(a.name, s.*std::get<bool Settings::*>(a.member));
      return;
    case config::AppType::Text:
    case config::AppType::Choice:
      o.text(a.name, s.*std::get<std::string Settings::*>(a.member));
      return;
    case config::AppType::Workspace:
      o.text(a.name, (s.*std::get<fs::path Settings::*>(a.member)).string());
      return;
    case config::AppType::ToolModels:
    case config::AppType::Commands:
      o.raw(a.name, decoded_text(s, a));
      return;
    case config::AppType::Decimal:
    case config::AppType::Whole:
      // Numbers leave the switch and are written through the general value path below.
      break;
  }
  o.member(a.name, config::app_setting_value(s, a));
}

// The app settings the view shows, in its order.
constexpr std::string_view kViewSettings[] = {
    "default_model", "terminal_require_approval", "camera_mode", "audio_mode",
    "wake_word_enabled", "wake_word_model", "wake_word_threshold", "wake_word_listen_timeout",
    "dev_mode", "elevenlabs_voice_id", "tool_models", "onboarding_complete",
    "halvo_polling_interval_seconds", "task_polling_enabled", "task_polling_interval_seconds",
    "workspace_dir", "language", "theme", "learning_activated", "default_browser",
    "filesystem_mode", "extra_allowed_directories", "ai_search_enabled", "quick_chat_auto_mic",
    "quick_chat_auto_screenshot", "quick_chat_commands", "mic_device_id", "mic_device_label",
    "recap_aec_enabled", "recap_headset_mode"};

// The view's JSON text.
std::string settings_view(const Settings& s) {
  // The names are looked up once and kept in the same order as kViewSettings, so index i means the
  // same setting in both. The pointers are used unchecked later, so every name in the list must be
  // one that the settings table knows.
  static const auto entries = [] {
    std::array<const config::AppSetting*, std::size(kViewSettings)> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = config::find_app_setting(kViewSettings[i]);
    return out;
  }();
  std::size_t next = 0;
  ObjectText o;
  // The next app settings of the view, up to and including `name`.
  const auto app = [&](std::string_view name) {
    // The cursor only moves forward. app("default_model") writes entry 0, and
    // app("elevenlabs_voice_id") then writes entries 1 to 9. The calls below must therefore name
    // settings in the order of the list; a name already passed would not be met again and the rest
    // of the list would be written at that spot.
    while (next < entries.size()) {
      const std::size_t i = next++;
      app_member(o, s, *entries[i]);
      if (kViewSettings[i] == name) return;
    }
  };
  auto& cloud = llm::cloud();
  const bool signed_in = cloud.is_signed_in();
  const bool orbek = cloud.is_orbek_proxy_available();
  const FixedViewParts& fixed = fixed_view_parts();
  app("default_model");
  o.text("agent_mode", s.AGENT_MODE);
  app("elevenlabs_voice_id");
  o.flag("camera_active", subsystems::camera_active());
  o.flag("audio_active", subsystems::audio_active());
  o.flag("camera_available", subsystems::camera_available());
  o.raw("available_models", fixed.models);
  // Picks one of the two texts made in advance: index 1 marks every provider as configured, for a
  // signed-in user or an available proxy, and index 0 marks none.
  o.raw("configured_providers", fixed.providers[signed_in || orbek ? 1 : 0]);
  o.flag("orbek_proxy_active", orbek);
  app("tool_models");
  o.raw("tool_categories", fixed.categories);
  // Being signed in counts as having the key. The email flag does not use this rule and depends on
  // the SMTP host alone.
  const auto set = [&](const std::string& v) { return !v.empty() || signed_in; };
  ObjectText skills(160);
  skills.flag("email", !s.SMTP_HOST.empty());
  skills.flag("phone", set(s.TWILIO_ACCOUNT_SID));
  skills.flag("telegram", set(s.TELEGRAM_BOT_TOKEN));
  skills.flag("voice", set(s.ELEVENLABS_API_KEY));
  skills.flag("azure_speech", set(s.AZURE_SPEECH_KEY));
  skills.flag("github", set(s.GITHUB_TOKEN));
  skills.flag("vercel", set(s.VERCEL_TOKEN));
  o.raw("skills", skills.done());
  app("task_polling_interval_seconds");
  o.text("documents_dir", s.DOCUMENTS_DIR.native());
  app("workspace_dir");
  o.raw("document_tools", document_tools_text(s));
  app("default_browser");
  o.text("resolved_browser", s.resolve_browser());
  // This is the last name in kViewSettings, so the call writes out whatever is left of the list,
  // entries 20 to 29. A setting appended after it would not be shown until this name is changed
  // too.
  app("recap_headset_mode");
  // The release host whose feeds the interface's update check reads.
  o.text("releases_url", s.HALVO_RELEASES_URL);
  return o.done();
}

// Gives the JSON type a patch must send for a setting. Texts, choices and the workspace path all
// arrive as strings; the contents of the object and array kinds are checked separately in
// patch_settings.
net::FieldType field_type(config::AppType type) {
  switch (type) {
    case config::AppType::Flag:
      return net::FieldType::Bool;
    case config::AppType::Decimal:
      return net::FieldType::Number;
    case config::AppType::Whole:
      return net::FieldType::Int;
    case config::AppType::ToolModels:
      return net::FieldType::Object;
    case config::AppType::Commands:
      return net::FieldType::Array;
    case config::AppType::Text:
    case config::AppType::Choice:
    case config::AppType::Workspace:
      break;
  }
  return net::FieldType::String;
}

// Built from the same table that patch_settings walks, so a setting added to the patch order is
// accepted in a body without a change here.
const net::Schema& settings_update_schema() {
  static const net::Schema schema = [] {
    net::Schema out;
    for (const auto* a : config::app_settings_in_patch_order()) {
      out.push_back({std::string(a->name), field_type(a->type)});
    }
    return out;
  }();
  return schema;
}

// The given, non-null value of a field.
const json::value* given(const json::object& body, std::string_view key) {
  // An explicit null counts as absent, so null cannot be used to clear a field.
  const auto* v = body.if_contains(key);
  return v && !v->is_null() ? v : nullptr;
}

// get_string() does not check the kind, so the value must already have passed validation as a
// string.
std::string text_of(const json::value& v) { return std::string(v.get_string()); }

void create_workspace_folders(const fs::path& dir) {
  // create_directories also makes missing parents and accepts folders that exist, so this can be
  // repeated on the same path.
  fs::create_directories(dir / "documents");
  fs::create_directories(dir / "applications");
}

net::awaitable<void> save_app_settings() {
  // The values are copied out before the blocking pool takes over, so the write does not read the
  // live settings. The copy lives in the coroutine's frame, which stays until the awaited work
  // ends, so capturing it by reference is sound.
  const json::object values = config::settings().export_app_settings();
  co_await net::offload([&values] { database::save_app_setting_rows(database::engine(), values); });
}

// The merged tool models: the current map, with each given known category set to its model id
// or, for an empty id, removed.
json::object merged_tool_models(const Settings& s, const json::object& given_models) {
  // Works on a copy; the running map changes only when the caller applies the result. With both
  // categories known, a current map of a=x, b=y and a given map of a="", b=z gives b=z alone.
  json::object models = s.get_tool_models();
  for (const auto& [category, model] : given_models) {
    // An unknown category is passed over without an error and the others still take effect.
    if (std::find(TOOL_CATEGORIES.begin(), TOOL_CATEGORIES.end(), category) ==
        TOOL_CATEGORIES.end())
      continue;
    // Relies on check_string_map having run, since get_string() does not check the kind.
    if (model.get_string().empty()) {
      models.erase(category);
    } else {
      models[category] = model;
    }
  }
  return models;
}

// What a change sets off, after the new value is in place.
net::awaitable<void> run_trigger(config::AppTrigger trigger, const Settings& s, bool was_on,
                                 json::object& updated) {
  using config::AppTrigger;
  switch (trigger) {
    case AppTrigger::None:
      break;
    case AppTrigger::Camera:
      // Acts only where the mode and the actual state disagree, so sending the same mode twice
      // does nothing the second time. A mode other than "off" and "always_on" leaves the camera as
      // it is.
      if (s.CAMERA_MODE == "off" && subsystems::camera_active()) {
        subsystems::camera_off();
      } else if (s.CAMERA_MODE == "always_on" && subsystems::camera_available() &&
                 !subsystems::camera_active()) {
        subsystems::camera_on();
      }
      break;
    case AppTrigger::Audio:
      if (s.AUDIO_MODE == "off" && subsystems::audio_active()) {
        subsystems::audio_off();
      } else if (s.AUDIO_MODE == "always_on" && !subsystems::audio_active()) {
        co_await subsystems::audio_on();
      }
      // Read after the start has been awaited, so the reply tells whether audio is really active
      // and not merely that it was asked for.
      if (s.AUDIO_MODE == "always_on") {
        updated["audio_active"] = subsystems::audio_active();
        updated["transcription_mode"] = subsystems::transcription_mode();
      }
      break;
    case AppTrigger::VoiceClient:
      subsystems::reset_elevenlabs_tts();
      break;
    case AppTrigger::DocumentRescan:
      // Only a change from off to on starts a rescan; sending true again while it is on does not.
      if (!was_on && s.AI_SEARCH_ENABLED) subsystems::start_rescan();
      break;
    case AppTrigger::WorkspaceFolders:
      // The documents folder goes with the workspace, so the reply carries its path although the
      // caller did not send it.
      updated["documents_dir"] = s.DOCUMENTS_DIR.string();
      break;
  }
}

net::awaitable<net::Response> patch_settings(net::Request& req) {
  const json::object body = net::validate_body(req, settings_update_schema());
  // The schema settles only the outer type. The strings inside maps and lists are checked here,
  // before any field changes, because the later steps read them with unchecked accessors.
  for (const auto* a : config::app_settings_in_patch_order()) {
    if (a->type == config::AppType::ToolModels) check_string_map(body, a->name);
    if (a->type == config::AppType::Commands) check_string_map_list(body, a->name);
  }
  Settings& s = config::settings();

  // A workspace that a data reset would empty together with the user's own files or the data
  // is refused before anything is applied, and its folders are made before any field is: a
  // failure there leaves every field as it was.
  std::optional<std::string> workspace;
  if (const auto* ws = given(body, "workspace_dir")) {
    if (auto why = workspace_refusal(text_of(*ws), s.DATA_DIR))
      throw net::HttpError(400, std::string(texts::kInvalidWorkspaceField) + *why);
    // The home shorthand is expanded here and the result is kept in workspace, so the folders made
    // and the value stored later are the same path. An empty result leaves workspace unset, and
    // the loop below then skips the field.
    const std::string dir = config::expand_home(text_of(*ws)).string();
    if (!dir.empty()) {
      co_await net::offload([&dir] { create_workspace_folders(dir); });
      workspace = dir;
    }
  }

  // What the running values were: a later step or a save that fails puts back the fields.
  const Settings before = s;
  json::object updated;
  try {
    for (const auto* a : config::app_settings_in_patch_order()) {
      const auto* v = given(body, a->name);
      if (!v) continue;
      // A copy, since some of the rules below replace what was sent with a value of their own.
      json::value value = *v;
      switch (a->patch) {
        case config::PatchRule::KnownModel:
          // An unknown model is skipped: it is missing from "updated", while the rest of the patch
          // goes on.
          if (!model_allowed(v->get_string())) continue;
          break;
        case config::PatchRule::MergedCategories:
          value = merged_tool_models(s, v->get_object());
          break;
        case config::PatchRule::ExistingFolders: {
          const std::string raw = text_of(*v);
          // Looking up the folders touches the disk, so it runs on the blocking pool; only entries
          // that pass are stored.
          value = json::string(
              co_await net::offload([&raw] { return kept_allowed_directories(raw); }));
          break;
        }
        default:
          break;
      }
      // Uses the expanded path prepared above, not the raw text of the body.
      if (a->trigger == config::AppTrigger::WorkspaceFolders) {
        if (!workspace) continue;
        value = json::string(*workspace);
      }
      // Must be read before the new value is applied, or run_trigger could not see a change from
      // off to on. The type test comes first because std::get<bool> would throw for a member of
      // another type.
      const bool was_on = a->type == config::AppType::Flag &&
                          s.*std::get<bool Settings::*>(a->member);
      // When this returns false, the field is left out of the reply and its trigger does not run.
      if (!config::apply_patched_app_setting(s, *a, value)) continue;
      // The value is read back from the settings, so the caller sees what is now in force even if
      // it differs from what was sent.
      updated[a->name] = config::app_setting_value(s, *a);
      co_await run_trigger(a->trigger, s, was_on, updated);
    }
    // One save after all fields, and none when nothing was applied.
    if (!updated.empty()) co_await save_app_settings();
  } catch (...) {
    // Only the fields of this body are restored, not the whole snapshot: another request may have
    // changed other settings during one of the awaits. The undo has to stay free of co_await,
    // which C++ does not allow inside a handler.
    for (const auto* a : config::app_settings_in_patch_order()) {
      if (given(body, a->name)) config::copy_app_setting(s, before, *a);
    }
    throw;
  }
  co_return net::Response::json(json::object{{"updated", std::move(updated)}, {"success", true}});
}

// ---- API keys ----

struct KeyField {
  const char* field;
  const char* key;
  std::string Settings::*member;
};

// The schema, the file scan, the status reply and the update all loop over this table, so a new
// key needs only a row here and its Settings member.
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
  // A missing file is a normal state and gives no keys; a file that exists but cannot be opened
  // throws.
  if (!fs::exists(env_file, ec)) return out;
  std::ifstream in(env_file, std::ios::binary);
  if (!in)
    throw fs::filesystem_error("cannot read env file", env_file,
                               std::error_code(errno, std::generic_category()));
  std::string line;
  while (std::getline(in, line)) {
    for (const auto& f : kKeyFields) {
      const std::string prefix = std::string(f.key) + "=";
      // The "=" is part of the prefix, so a longer name that starts the same does not match.
      // "GITHUB_TOKEN=abc" counts; "GITHUB_TOKEN=" with nothing or only blanks after it does not,
      // nor does a line that begins with a space or "export".
      if (line.starts_with(prefix) &&
          !halvo::text::trimmed(std::string_view(line).substr(prefix.size())).empty())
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
    // The region is a setting that goes with a key, not a key, so it is left out of both maps and
    // does not affect needs_restart.
    if (std::string_view(f.field) == "azure_speech_region") continue;
    const bool file = std::find(present.begin(), present.end(), f.key) != present.end();
    const bool value = !(s.*f.member).empty();
    in_file[f.field] = file;
    loaded[f.field] = value;
    // Presence is compared, not content. A key that the file has and the running settings lack, or
    // the reverse, makes file and value differ and sets the flag; one such key is enough.
    differ = differ || file != value;
  }
  co_return net::Response::json(json::object{
      {"in_file", std::move(in_file)}, {"loaded", std::move(loaded)}, {"needs_restart", differ}});
}

net::awaitable<net::Response> put_api_keys(net::Request& req) {
  net::Schema schema;
  for (const auto& f : kKeyFields) schema.push_back({f.field, net::FieldType::String});
  const json::object body = net::validate_body(req, schema);

  // Every value is checked before anything is written, so one bad value refuses the whole request.
  // The pointers lead into the static table and stay valid across the await.
  std::vector<std::pair<const KeyField*, std::string>> taken;
  for (const auto& f : kKeyFields) {
    const auto* v = given(body, f.field);
    // Absent, null and empty all mean "leave as it is", so this route can set or replace a key but
    // not remove one.
    if (!v || v->get_string().empty()) continue;
    // The check that follows passes an explicit length of 3 for its character set; without it the
    // set would end before the NUL and a NUL in the value would go unnoticed.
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
      // A bare file name has no parent, and there is then no folder to make.
      if (env_file.has_parent_path()) fs::create_directories(env_file.parent_path());
      // Mode 0600 gives a newly created file to its owner alone from the first moment, before any
      // key is in it. With O_EXCL an existing file is not opened, and EEXIST just means that
      // someone else created it since the check above, which is fine.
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
  // Reached only when the file was written: an exception from the offloaded work leaves the
  // environment and the running settings with their old values.
  for (const auto& [f, value] : taken) {
    config::set_child_variable(f->key, value);
    s.*(f->member) = value;
  }
  // Has to come after the loop, so that clients made after the reset find the new keys.
  llm::reset_clients();
  co_return net::Response::json(json::object{{"updated", true}, {"message", texts::kApiKeysSaved}});
}

// ---- Voices and workspace ----

net::awaitable<net::Response> get_voices(net::Request&) {
  const Settings& s = config::settings();
  json::array voices;
  // With neither an own key nor the proxy, the service is not asked and the list stays empty.
  if (!s.ELEVENLABS_API_KEY.empty() || llm::cloud().is_proxy_active())
    voices = co_await subsystems::get_available_voices();
  // The current voice is read after the wait, so a change made in the meantime shows up in the
  // reply.
  co_return net::Response::json(json::object{
      {"voices", std::move(voices)}, {"current_voice_id", config::settings().ELEVENLABS_VOICE_ID}});
}

net::awaitable<net::Response> move_workspace(net::Request& req) {
  const json::object body =
      net::validate_body(req, {{"new_path", net::FieldType::String, true},
                               {"copy_content", net::FieldType::Bool, false, false}});
  const fs::path target = text_of(body.at("new_path"));
  const bool copy = body.at("copy_content").as_bool();
  // Expected refusals are normal JSON replies with success false and a reason, not thrown HTTP
  // errors; a failing save is still thrown.
  const auto refuse = [](const std::string& error) {
    return net::Response::json(json::object{{"success", false}, {"error", error}});
  };
  // The home shorthand is not expanded on this route, so a path like "~/work" is refused as not
  // absolute.
  if (!target.is_absolute()) co_return refuse(texts::kPathMustBeAbsolute);
  Settings& s = config::settings();
  if (auto why = workspace_refusal(target, s.DATA_DIR)) co_return refuse(*why);

  // A copy of the path, because the copying runs on another thread while the live setting may be
  // changed by another request.
  const fs::path current = s.WORKSPACE_DIR;
  const auto outcome = co_await net::offload([&target, &current, &copy]() -> MoveOutcome {
    create_workspace_folders(target);
    if (!copy) return {};
    return copy_workspace_entries(current, target);
  });
  // The setting has not been touched yet, so a failed copy leaves the old workspace in use.
  // Entries copied before the failure stay in the target.
  if (outcome.error) co_return refuse(texts::kCopyFailed + *outcome.error);

  // A save that fails leaves the running workspace (the sandbox's root) as it was.
  const Settings before = s;
  s.set_workspace(target);
  try {
    // Stores the exported settings, so the new workspace must already be set when this is called.
    co_await save_app_settings();
  } catch (...) {
    config::copy_app_setting(s, before, *config::find_app_setting("workspace_dir"));
    throw;
  }
  co_return net::Response::json(json::object{{"success", true},
                                             {"workspace_dir", s.WORKSPACE_DIR.string()},
                                             {"documents_dir", s.DOCUMENTS_DIR.string()},
                                             {"copied_items", outcome.copied}});
}

net::awaitable<net::Response> workspace_info(net::Request&) {
  const fs::path ws = config::settings().WORKSPACE_DIR;
  const auto info = co_await net::offload([&ws] {
    // Every file call here takes the error code, so an unreadable or missing folder is reported
    // with a count of 0 and does not fail the request.
    std::error_code ec;
    std::pair<bool, std::int64_t> out{fs::exists(ws, ec), 0};
    if (out.first && fs::is_directory(ws, ec)) {
      // Counts direct entries only: a workspace holding just its documents and applications
      // folders gives 2, however much is in them. increment(ec) is used because ++ on the iterator
      // would throw.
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
  // The bound includes the size itself, so an empty list or a trailing comma still yields one
  // last, empty entry, which is dropped. For "/a" the end is 2 and pos becomes 3, which ends the
  // loop.
  while (pos <= list.size()) {
    auto end = list.find(',', pos);
    if (end == std::string_view::npos) end = list.size();
    const std::string entry = halvo::text::trimmed(list.substr(pos, end - pos));
    pos = end + 1;
    std::error_code ec;
    // If /tmp exists, "/tmp, ,rel" comes back as "/tmp": the blank entry and the relative one are
    // dropped silently. A lookup that fails with an error counts as not existing. The order is
    // kept and repeated entries stay.
    if (entry.empty() || !fs::path(entry).is_absolute() || !fs::exists(entry, ec)) continue;
    if (!out.empty()) out += ",";
    out += entry;
  }
  return out;
}

MoveOutcome copy_workspace_entries(const fs::path& from, const fs::path& to) {
  MoveOutcome outcome;
  std::error_code ec;
  // A source that is missing or no folder is not an error: nothing is copied and the count stays
  // 0.
  if (!fs::is_directory(from, ec)) return outcome;
  // Both paths are resolved through links and dots before they are compared, so two spellings of
  // one folder are recognised as the same. weakly_canonical also accepts a path whose last parts
  // do not exist.
  const auto resolved_from = fs::weakly_canonical(from, ec);
  const auto resolved_to = fs::weakly_canonical(to, ec);
  if (resolved_from == resolved_to) return outcome;
  try {
    for (const auto& entry : fs::directory_iterator(from)) {
      const fs::path dest = to / entry.path().filename();
      // Nothing in the target is overwritten. The status is taken without following links, so even
      // a link that leads nowhere counts as an existing entry.
      if (fs::exists(fs::symlink_status(dest))) continue;
      // The new workspace inside this entry: copying it would copy into itself.
      if (security::is_within(resolved_to, fs::weakly_canonical(entry.path()))) continue;
      // Taken without following links, and links are tested first, so a link to a folder is copied
      // as a link and the tree behind it is not.
      const auto st = entry.symlink_status();
      if (fs::is_symlink(st)) {
        fs::copy_symlink(entry.path(), dest);
      } else if (fs::is_directory(st)) {
        copy_tree(entry.path(), dest);
      } else {
        copy_file_with_times(entry.path(), dest);
      }
      // Counts entries of the top level: a folder with a hundred files adds 1.
      ++outcome.copied;
    }
  } catch (const fs::filesystem_error& e) {
    // The first failure ends the loop. The count keeps what was copied before it, and the caller
    // decides by error, not by the count.
    outcome.error = e.what();
  }
  return outcome;
}

// The prefix is empty, so every route is spelled in full. The handlers keep no state of their own
// and fetch the shared settings on each request.
net::Router settings_router() {
  net::Router r("");
  r.get("/voices", get_voices);
  r.get("/settings", [](net::Request&) -> net::awaitable<net::Response> {
    // The view is already JSON text, so it is sent as text with the content type given by hand.
    co_return net::Response::text(settings_view(config::settings()), 200, "application/json");
  });
  r.patch("/settings", patch_settings);
  r.get("/api-keys", get_api_keys);
  r.put("/api-keys", put_api_keys);
  r.post("/workspace/move", move_workspace);
  r.get("/workspace/info", workspace_info);
  return r;
}

}  // namespace vexo::routers
