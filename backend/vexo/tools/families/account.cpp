// The signed-in account, its credits and the team chat.
#include "vexo/llm/cloud_db_client.h"
#include "vexo/tools/cloud_tools.h"
#include "vexo/tools/families.h"

namespace vexo::tools::families {

namespace json = boost::json;

namespace {

// Each entry gives the name, the description, the parameters as the inside of a JSON object and
// the required names separated by commas. The names must equal the handler keys set in account(),
// and the required names should agree with the checks made there.
const std::vector<ToolSpec> kAccountDefinitions = {
    {"halvo_account_info", "The signed-in Halvo account and its organisations with roles."},
    {"halvo_get_credits", "The credit usage of the Halvo account."},
    {"halvo_ping_list_channels", "The team chat channels of the active organisation."},
    {"halvo_ping_get_messages", "Recent top-level messages of a team chat channel, oldest first.",
     R"J({"channel_id":{"type":"string","description":"The channel id"},
        "limit":{"type":"integer","description":"Messages to return (default 30, at most 100)"}})J",
     "channel_id"},
    {"halvo_ping_send_message",
     "Post a message in the team chat in the user's name, marked as written by the assistant.",
     R"J({"channel_id":{"type":"string","description":"The channel id"},
        "content":{"type":"string","description":"The message"},
        "parent_id":{"type":"string","description":"Reply in the thread of this message"}})J",
     "channel_id,content"},
    {"halvo_ping_get_thread", "The replies to one team chat message.",
     R"J({"message_id":{"type":"string","description":"The message id"}})J", "message_id"},
};

}  // namespace

namespace {

using Client = llm::CloudDbClient;
using Args = json::object;

// The account comes from a plain call and only the organisations are awaited. The unnamed second
// parameter is the organisation id, which this handler does not need but has to accept to share
// one signature with the others.
net::awaitable<std::string> acct_info(Client& client, const std::string&, const Args&) {
  const json::object account = client.get_account_info();
  const json::array orgs = co_await client.get_organizations();
  co_return "**Account:**\n" + rows_json(account) + "\n\n**Organizations:**\n" + rows_json(orgs);
}

net::awaitable<std::string> acct_credits(Client& client, const std::string&, const Args&) {
  co_return rows_json(co_await client.get_credits());
}

// The only handler here that uses the organisation, and so the only one registered below with a
// text for an organisation that can't be resolved.
net::awaitable<std::string> ping_channels(Client& client, const std::string& org, const Args&) {
  co_return rows_json(co_await client.ping_list_channels(org));
}

net::awaitable<std::string> ping_messages(Client& client, const std::string&, const Args& args) {
  const int limit = static_cast<int>(int_arg(args, "limit", 30));
  co_return rows_json(co_await client.ping_get_messages(string_arg(args, "channel_id"), limit));
}

net::awaitable<std::string> ping_post(Client& client, const std::string&, const Args& args) {
  // An absent or empty parent_id leaves this unset, so the message is posted without a parent
  // instead of as a reply to an empty id.
  std::optional<std::string> parent;
  if (auto p = string_arg(args, "parent_id"); !p.empty()) parent = std::move(p);
  co_return rows_json(co_await client.ping_send_message(string_arg(args, "channel_id"),
                                                        string_arg(args, "content"), parent));
}

net::awaitable<std::string> ping_thread(Client& client, const std::string&, const Args& args) {
  co_return rows_json(co_await client.ping_get_thread(string_arg(args, "message_id")));
}

}  // namespace

// Builds the handler map by wrapping each function in cloud_tool with its organisation text, its
// error text, its argument check and the function itself. An empty check stands for a tool without
// required arguments.
Family account() {
  HandlerMap h;
  h["halvo_account_info"] = {cloud_tool({"", "Error fetching Halvo account info", {}, acct_info})};
  h["halvo_get_credits"] = {cloud_tool({"", "Error fetching Halvo credits", {}, acct_credits})};
  h["halvo_ping_list_channels"] = {cloud_tool(
      {"Could not resolve Halvo organization.", "Error listing Ping channels", {}, ping_channels})};
  h["halvo_ping_get_messages"] = {cloud_tool(
      {"", "Error fetching Ping messages",
       require_texts({"channel_id"}, "Missing required parameter: channel_id"), ping_messages})};
  // Only the channel and the content are demanded; parent_id is left out of the check because a
  // message outside a thread has none.
  h["halvo_ping_send_message"] = {cloud_tool(
      {"", "Error sending Ping message",
       require_texts({"channel_id", "content"}, "Missing required parameters: channel_id and content"),
       ping_post})};
  h["halvo_ping_get_thread"] = {cloud_tool(
      {"", "Error fetching Ping thread",
       require_texts({"message_id"}, "Missing required parameter: message_id"), ping_thread})};
  // The family keeps a pointer to the definitions, which works because the table has static
  // storage and outlives this call, while the local handler map is moved in.
  return Family{"account", &kAccountDefinitions, std::move(h)};
}

}  // namespace vexo::tools::families
