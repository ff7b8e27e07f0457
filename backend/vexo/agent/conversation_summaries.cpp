/*
 * Builds the block of recent conversations in two stages. get_conversation_summaries fetches the
 * list of conversations, then each one in full, and reduces its messages to pairs of role and
 * text. generate_conversation_summary turns those pairs into an entry of two or three lines
 * without any model request, using the first user message and the last message of either side. A
 * missing client, organisation or usable conversation leads to the same fixed answer, whereas
 * exceptions from the client pass to the caller.
 */
#include "vexo/agent/conversation_summaries.h"

#include <cstdio>

#include <boost/json/object.hpp>

#include "net/runtime.h"
#include "text/text.h"
#include "vexo/agent/agent_context.h"
#include "vexo/llm/cloud_db_client.h"
#include "vexo/utils/utf8.h"

namespace vexo {

namespace json = boost::json;
using utils::utf8_length;
using utils::utf8_prefix;

namespace {

// Keeps a text on one line of the summary. Blanks inside it are not merged, so two newlines become
// two blanks.
std::string flat(std::string s) {
  for (auto& c : s) {
    if (c == '\n') c = ' ';
  }
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

std::string cut60(const std::string& s) {
  std::string out = flat(std::string(utf8_prefix(s, 60)));
  // Measured on the original text, so the dots tell that something was cut even when trimming left
  // fewer than 60 characters.
  if (utf8_length(s) > 60) out += "...";
  return out;
}

// "dd/mm HH:MM" of an ISO 8601 time, in its own offset.
std::string short_date(const std::string& iso) {
  // Seconds and offset are ignored: "2024-03-05T14:07:00Z" gives "05/03 14:07". Text that fits
  // neither form is returned as it is.
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  if (std::sscanf(iso.c_str(), "%d-%d-%dT%d:%d", &y, &mo, &d, &h, &mi) == 5 ||
      std::sscanf(iso.c_str(), "%d-%d-%d %d:%d", &y, &mo, &d, &h, &mi) == 5) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d/%02d %02d:%02d", d, mo, h, mi);
    return buf;
  }
  return iso;
}

// A `parts` array takes precedence over `content`, even when it holds no text and the result is
// empty.
std::string message_text(const json::object& m) {
  if (const auto* parts = m.if_contains("parts"); parts && parts->is_array()) {
    std::string out;
    bool first = true;
    for (const auto& p : parts->get_array()) {
      if (!p.is_object()) continue;
      const auto* type = p.get_object().if_contains("type");
      if (!type || !type->is_string() || type->get_string() != "text") continue;
      const auto* t = p.get_object().if_contains("text");
      if (!first) out += ' ';
      first = false;
      if (t && t->is_string()) out += t->get_string();
    }
    return out;
  }
  if (const auto* c = m.if_contains("content"); c && c->is_string()) return std::string(c->get_string());
  return "";
}

}  // namespace

std::string generate_conversation_summary(const std::string& title,
                                          const std::vector<std::pair<std::string, std::string>>& messages,
                                          const std::string& updated_at) {
  if (messages.empty()) return "";
  // The topic stays "?" when no user message exists.
  std::string topic = "?", last_user, last_assistant;
  bool seen_user = false;
  for (const auto& [role, text] : messages) {
    if (role == "user") {
      if (!seen_user) topic = flat(std::string(utf8_prefix(text, 80)));
      seen_user = true;
      // Overwritten by each later message, even an empty one, so an empty last message drops the
      // "Fin" line.
      last_user = text;
    } else if (role == "assistant") {
      last_assistant = text;
    }
  }
  std::string user_part = last_user.empty() ? "" : cut60(last_user);
  std::string a = halvo::text::trimmed(last_assistant);
  // An answer that opens with a marked line is represented by its first line that is neither blank
  // nor marked: "🔧 x\nDone." gives "Done.". If every line is marked, the whole answer is kept and
  // cut60 shortens it.
  if (a.starts_with("🔧") || a.starts_with("📋")) {
    std::size_t start = 0;
    while (start <= a.size()) {
      const auto nl = a.find('\n', start);
      const std::string line = a.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      const std::string t = halvo::text::trimmed(line);
      if (!t.empty() && !t.starts_with("🔧") && !t.starts_with("📋")) {
        a = line;
        break;
      }
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  const std::string assistant_part = a.empty() ? "" : cut60(a);
  std::string out = "* **" + short_date(updated_at) + "** -- " + title + " (" +
                    std::to_string(messages.size()) + " msgs)\n  Debut: " + topic + "\n";
  if (!user_part.empty() && !assistant_part.empty()) {
    out += "  Fin: U: " + user_part + " -> A: " + assistant_part + "\n";
  }
  return out;
}

boost::asio::awaitable<std::string> get_conversation_summaries(int limit) {
  auto client = llm::cloud_db_client();
  if (!client || !client->is_available()) co_return kNoPreviousConversation;
  const auto org = co_await client->get_org_id();
  if (!org || org->empty()) co_return kNoPreviousConversation;
  const json::array rows = co_await client->chat_list_conversations(*org);
  std::string out;
  int kept = 0;
  for (const auto& row : rows) {
    if (kept >= limit) break;
    // Counted before the checks, so a skipped row also uses up a place. This bounds the requests
    // for full conversations by `limit`, and the block may hold fewer entries than that.
    ++kept;
    if (!row.is_object()) continue;
    const auto* id = row.get_object().if_contains("id");
    if (!id || !id->is_string()) continue;
    const auto full = co_await client->chat_get_conversation(std::string(id->get_string()));
    if (!full) continue;
    std::vector<std::pair<std::string, std::string>> pairs;
    if (const auto* msgs = full->if_contains("messages"); msgs && msgs->is_array()) {
      for (const auto& m : msgs->get_array()) {
        if (!m.is_object()) continue;
        const auto* role = m.get_object().if_contains("role");
        // A message without a role still adds to the message count, but supplies no text to the
        // summary.
        pairs.emplace_back(role && role->is_string() ? std::string(role->get_string()) : "",
                           message_text(m.get_object()));
      }
    }
    std::string title;
    if (const auto* t = full->if_contains("title"); t && t->is_string()) title = std::string(t->get_string());
    // The current time stands in when the conversation carries no update time.
    std::string updated = utc_iso_time(net::system_now());
    if (const auto* u = full->if_contains("updated_at"); u && u->is_string()) updated = std::string(u->get_string());
    const std::string s = generate_conversation_summary(title, pairs, updated);
    if (s.empty()) continue;
    // Each entry already ends in a newline, so this one leaves a blank line between entries.
    if (!out.empty()) out += "\n";
    out += s;
  }
  if (out.empty()) co_return kNoPreviousConversation;
  co_return out;
}

}  // namespace vexo
