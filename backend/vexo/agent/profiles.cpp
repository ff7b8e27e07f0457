#include "vexo/agent/profiles.h"

#include <fstream>
#include <iterator>

#include <boost/json/parse.hpp>
#include <spdlog/spdlog.h>

#include "vexo/agent/agent_context.h"
#include "vexo/config/settings.h"

namespace vexo {

namespace fs = std::filesystem;
namespace json = boost::json;

fs::path agent_profiles_dir() { return config::settings().DATA_DIR / "content" / "agents"; }

namespace {

void check_agent_id(std::string_view id) {
  if (id.empty() || id.size() > 64) throw InvalidAgentId("agent_id must be 1-64 characters");
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) {
      throw InvalidAgentId(
          "agent_id must contain only lowercase letters, digits, hyphens, and underscores");
    }
  }
}

}  // namespace

std::optional<AgentProfile> load_profile(std::string_view agent_id) {
  if (agent_id == kDefaultAgentId) {
    AgentProfile p{std::string(kDefaultAgentId), kDefaultAgentName, {}};
    p.fields["id"] = p.id;
    p.fields["name"] = p.name;
    return p;
  }
  check_agent_id(agent_id);
  const fs::path file = agent_profiles_dir() / (std::string(agent_id) + ".json");
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  json::error_code jec;
  auto value = json::parse(text, jec);
  if (!in.good() && !in.eof()) jec = json::make_error_code(json::error::syntax);
  if (jec || !value.is_object()) {
    spdlog::warn("Could not read agent profile {}: not a JSON object", file.string());
    return std::nullopt;
  }
  AgentProfile p;
  p.id = std::string(agent_id);
  p.fields = std::move(value.as_object());
  const auto* name = p.fields.if_contains("name");
  p.name = name && name->is_string() && !name->as_string().empty()
               ? std::string(name->as_string())
               : p.id;
  return p;
}

}  // namespace vexo
