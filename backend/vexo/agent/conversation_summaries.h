// Recent cloud conversations of the assistant as a short block for the system prompt.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace vexo {

inline constexpr const char* kNoPreviousConversation = "Aucune conversation precedente.";

// "* **dd/mm HH:MM** -- <title> (<n> msgs)\n  Debut: <topic>\n" and, when both exist,
// "  Fin: U: <last user> -> A: <last assistant>\n". Empty for no messages. `messages` holds
// (role, text) pairs; `updated_at` is ISO 8601 text.
std::string generate_conversation_summary(const std::string& title,
                                          const std::vector<std::pair<std::string, std::string>>& messages,
                                          const std::string& updated_at);

// The summaries of the `limit` most recent assistant conversations, one after another; the
// fixed answer kNoPreviousConversation without a cloud client, organisation or conversation.
boost::asio::awaitable<std::string> get_conversation_summaries(int limit = 5);

}  // namespace vexo
