/*
 * Keeps agent profiles as JSON files in one folder, next to a built-in profile that exists only in
 * memory. Loading, saving and deleting by id first answer for the built-in id, then check the id,
 * then create the folder, and only then touch the file. Reading and writing both start from the
 * same default field list, so field order and missing values are settled in one place. The listing
 * skips files it cannot use, while loading a single profile lets a read error through to the
 * caller.
 */
#include "vexo/agent/profiles.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include <boost/json/parse.hpp>
#include <spdlog/spdlog.h>

#include "vexo/agent/py_json.h"
#include "vexo/config/settings.h"
#include "vexo/utils/files.h"

namespace vexo {

namespace fs = std::filesystem;
namespace json = boost::json;

fs::path agent_profiles_dir() { return config::settings().DATA_DIR / "content" / "agents"; }

void validate_agent_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxAgentIdLength) {
    throw InvalidAgentId("agent_id must be 1-" + std::to_string(kMaxAgentIdLength) + " characters");
  }
  // The ranges are spelled out, so the result does not depend on the locale. Neither '.' nor '/'
  // is accepted, which matters because the id becomes a file name: "../etc" stops at its first
  // character.
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) {
      throw InvalidAgentId(
          "agent_id must contain only lowercase letters, digits, hyphens, and underscores");
    }
  }
}

namespace {

// Boost keeps the members of an object in insertion order, so the order written here is the order
// in the saved file.
json::object default_fields() {
  return json::object{{"agent_id", ""},
                      {"name", ""},
                      {"description", ""},
                      {"soul", nullptr},
                      {"model", nullptr},
                      {"temperature", 0.7},
                      {"max_tool_calls", 100},
                      {"tools", nullptr},
                      {"excluded_tools", json::array{}},
                      {"workspace", nullptr},
                      {"channels", json::array{}},
                      {"system_prompt_prefix", nullptr},
                      {"auto_start", false}};
}

fs::path profile_file(std::string_view id) {
  return agent_profiles_dir() / (std::string(id) + ".json");
}

fs::path ensure_profiles_dir() {
  const fs::path dir = agent_profiles_dir();
  fs::create_directories(dir);
  return dir;
}

// A file of the folder read as a profile, or none (logged) when it is not one. Throws
// std::system_error when it cannot be read.
std::optional<AgentProfile> read_profile_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), file.string());
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), file.string());
  json::error_code jec;
  auto value = json::parse(text, jec);
  std::optional<AgentProfile> p;
  if (!jec && value.is_object()) p = profile_from_record(value.as_object());
  if (!p) spdlog::warn("Could not read agent profile {}: not a profile", file.string());
  return p;
}

}  // namespace

std::optional<AgentProfile> profile_from_record(const json::object& record) {
  const auto* id = record.if_contains("agent_id");
  const auto* name = record.if_contains("name");
  if (!id || !id->is_string() || !name || !name->is_string()) return std::nullopt;
  AgentProfile p;
  p.fields = default_fields();
  // The loop walks the defaults and not the record, which is what drops unknown keys. Values are
  // taken over whatever their type, so an explicit null replaces a default.
  for (auto& [key, value] : p.fields) {
    if (const auto* given = record.if_contains(key)) value = *given;
  }
  p.id = std::string(id->as_string());
  p.name = std::string(name->as_string());
  return p;
}

const AgentProfile& default_profile() {
  // Built once, on the first call. The dereference holds because the record has a text agent_id
  // and name.
  static const AgentProfile p = [] {
    json::object record = default_fields();
    record["agent_id"] = kDefaultAgentId;
    record["name"] = "Vexo";
    record["description"] = "The primary living computer agent";
    return *profile_from_record(record);
  }();
  return p;
}

std::optional<AgentProfile> load_profile(std::string_view agent_id) {
  if (agent_id == kDefaultAgentId) return default_profile();
  validate_agent_id(agent_id);
  ensure_profiles_dir();
  const fs::path file = profile_file(agent_id);
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  return read_profile_file(file);
}

void save_profile(const AgentProfile& profile) {
  if (profile.id == kDefaultAgentId) return;
  validate_agent_id(profile.id);
  ensure_profiles_dir();
  json::object record = default_fields();
  // A field the profile lacks is written with its default. The name comes from the fields map, so
  // a change to profile.name alone does not reach the file.
  for (auto& [key, value] : record) {
    if (const auto* given = profile.fields.if_contains(key)) value = *given;
  }
  record["agent_id"] = profile.id;
  utils::write_replacing(profile_file(profile.id), indented_json(record, false));
}

bool delete_profile(std::string_view agent_id) {
  if (agent_id == kDefaultAgentId) return false;
  validate_agent_id(agent_id);
  ensure_profiles_dir();
  std::error_code ec;
  // Removing a file that is not there returns false without an error, and a real error also ends
  // as false instead of an exception.
  return fs::remove(profile_file(agent_id), ec) && !ec;
}

std::vector<AgentProfile> list_profiles() {
  std::vector<AgentProfile> out{default_profile()};
  for (const auto& entry : fs::directory_iterator(ensure_profiles_dir())) {
    if (entry.path().extension() != ".json") continue;
    // The try is inside the loop so that one unreadable file costs only its own entry. Errors from
    // creating or walking the folder are outside it and reach the caller.
    try {
      if (auto p = read_profile_file(entry.path())) out.push_back(std::move(*p));
    } catch (const std::exception& e) {
      spdlog::warn("Could not read agent profile {}: {}", entry.path().string(), e.what());
    }
  }
  return out;
}

}  // namespace vexo
