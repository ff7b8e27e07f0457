// The signed-in account, its credits and the team chat.
#include "vexo/tools/families.h"

namespace vexo::tools::families {

namespace {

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

Family account() {
  return Family{"account", &kAccountDefinitions,
                unavailable_handlers({"halvo_account_info", "halvo_get_credits",
                                      "halvo_ping_list_channels", "halvo_ping_get_messages",
                                      "halvo_ping_send_message", "halvo_ping_get_thread"})};
}

}  // namespace vexo::tools::families
