/*
 * Remembers which conversation each channel key last had and runs an agent turn whose streamed
 * pieces are gathered into one string.
 */
#include "vexo/routers/channel_sessions.h"

#include <map>

#include "vexo/agent/agent.h"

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
  // Written back each time, because the id returned differs from `known` when the old conversation
  // is gone.
  m[key] = session.first;
  return session;
}

void forget_channel_sessions() { channel_session_keys().clear(); }

boost::asio::awaitable<std::string> run_joined_turn(AgentContext& ctx, std::string message,
                                                    std::optional<std::string> model) {
  Agent::Options options;
  options.model = std::move(model);
  Agent agent(std::move(options));
  std::string joined;
  // The sink holds `joined` by reference, which stays valid while the turn is suspended because
  // both live in this coroutine's frame.
  const llm::TextSink sink = [&joined](std::string_view piece) -> boost::asio::awaitable<bool> {
    joined.append(piece);
    co_return true;
  };
  co_await agent.run(ctx, std::move(message), sink);
  co_return joined;
}

}  // namespace vexo::routers
