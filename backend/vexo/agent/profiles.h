// Agent profiles: the built-in default and the JSON files of content/agents.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace vexo {

inline constexpr std::string_view kDefaultAgentId = "vexo";

struct AgentProfile {
  std::string id;
  std::string name;            // the display name
  boost::json::object fields;  // the whole profile as stored
};

// A malformed agent id.
class InvalidAgentId : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// DATA_DIR/content/agents.
std::filesystem::path agent_profiles_dir();

// "vexo" gives the built-in default profile; any other id must be 1-64 characters of a-z, 0-9,
// '-' and '_' (else InvalidAgentId) and names <id>.json in agent_profiles_dir(). A missing file
// gives none; so does a file that cannot be read as a JSON object (logged as a warning). A
// profile without a text `name` is named after its id.
std::optional<AgentProfile> load_profile(std::string_view agent_id);

}  // namespace vexo
