// Tools that the maker's cloud runs for an organisation's connected outside services: their
// definitions cached for five minutes after a successful fetch, and a call forwarded to the
// cloud with its arguments. The dispatcher tries them last, before "Unknown tool".
//
// Everything runs on the event loop; two fetches at once both go to the cloud and the later
// one wins.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "vexo/tools/registry.h"

namespace vexo::tools {

inline constexpr std::chrono::seconds kIntegrationToolsTtl{300};

// The cached definitions while they are fresh; else fetched again (GET
// {HALVO_BACKEND_URL}/vexo/integrations/tools?org_uuid=) with the account token. A failed
// fetch keeps and returns the earlier list; an empty answer is never held as fresh.
boost::asio::awaitable<std::vector<ToolDefinition>> fetch_integration_tools();
// True when the last successful fetch named the tool (neither fetches nor looks at the age).
bool is_integration_tool(const std::string& name);
// Runs the tool in the cloud (POST {HALVO_BACKEND_URL}/vexo/integrations/execute) and answers
// its `result`, the whole reply without one, or the error text.
boost::asio::awaitable<std::string> execute_integration_tool(std::string tool_name,
                                                             boost::json::object arguments);

// The cached definitions, fresh or not, and whether they are past their time.
const std::vector<ToolDefinition>& cached_integration_tools();
bool integration_tools_expired();
// Forgets the cache (an organisation switch: the next fetch is the new organisation's).
void forget_integration_tools();
// In the background: a fetch when the cache has expired and an account is signed in (at most
// one at a time), so that a turn never waits for it.
void refresh_integration_tools_if_stale();
// In the background: the cache forgotten and fetched again (a sign-in).
void refetch_integration_tools();

}  // namespace vexo::tools
