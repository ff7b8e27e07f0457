// Agent profiles: the built-in default and the JSON files of content/agents.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

namespace vexo {

inline constexpr std::string_view kDefaultAgentId = "vexo";
inline constexpr std::size_t kMaxAgentIdLength = 64;

// The thirteen fields of a profile record, in their stored order.
inline constexpr std::string_view kProfileFields[] = {
    "agent_id", "name",     "description", "soul",    "model",
    "temperature", "max_tool_calls", "tools", "excluded_tools", "workspace",
    "channels", "system_prompt_prefix", "auto_start"};

struct AgentProfile {
  std::string id;
  std::string name;            // the display name
  boost::json::object fields;  // the thirteen fields, in order
};

// A malformed agent id.
class InvalidAgentId : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// DATA_DIR/content/agents.
std::filesystem::path agent_profiles_dir();

// Throws InvalidAgentId unless `id` is 1-64 characters of a-z, 0-9, '-' and '_'. Every store
// call below runs it, so an id never names a file outside agent_profiles_dir().
void validate_agent_id(std::string_view id);

// The thirteen fields with their defaults, then `record`'s values for the fields it holds
// (other keys ignored). None when `record` lacks a text agent_id or name.
std::optional<AgentProfile> profile_from_record(const boost::json::object& record);

// The built-in "vexo" profile: "Vexo", "The primary living computer agent", defaults.
const AgentProfile& default_profile();

// "vexo" gives the built-in default profile; any other id is validated and names <id>.json in
// agent_profiles_dir(). A missing file gives none; so does a file that is not a profile (not a
// JSON object, or no agent_id or name; logged as a warning). A file that exists but cannot be
// read throws std::system_error.
std::optional<AgentProfile> load_profile(std::string_view agent_id);

// Writes the profile's file (replacing it whole, atomically): indented by two blanks,
// non-ASCII kept, no trailing newline. Does nothing for "vexo".
void save_profile(const AgentProfile& profile);

// Deletes the profile's file; false for "vexo" and for an id without a file.
bool delete_profile(std::string_view agent_id);

// The default profile, then every readable profile file in directory order.
std::vector<AgentProfile> list_profiles();

}  // namespace vexo
