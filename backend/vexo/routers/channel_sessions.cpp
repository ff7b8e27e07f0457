#include "vexo/routers/channel_sessions.h"

#include <map>

namespace vexo::routers {

namespace {
std::map<std::string, std::string, std::less<>>& channel_session_keys() {
  static std::map<std::string, std::string, std::less<>> m;
  return m;
}
}  // namespace

std::pair<std::string, AgentContextPtr> channel_session(const std::string& key) {
  auto& m = channel_session_keys();
  std::optional<std::string> known;
  if (auto it = m.find(key); it != m.end()) known = it->second;
  auto session = get_or_create_session(known);
  m[key] = session.first;
  return session;
}

void forget_channel_sessions() { channel_session_keys().clear(); }

}  // namespace vexo::routers
