// The self-management tools of the memory family: the account profile, searches in memory and
// past conversations, the conversation digest and summary, the pause flag, the clock and the
// learning mode.
#include <charconv>
#include <cmath>
#include <ctime>
#include <stdexcept>

#include "text/text.h"
#include "net/runtime.h"
#include "vexo/agent/agent_context.h"
#include "vexo/config/settings.h"
#include "vexo/database/settings_db.h"
#include "vexo/hub/connection_manager.h"
#include "vexo/llm/cloud_db_client.h"
#include "vexo/memory/memory_index.h"
#include "vexo/memory/words.h"
#include "vexo/tools/cloud_tools.h"
#include "vexo/tools/families/memory_handlers.h"
#include "vexo/utils/utf8.h"

namespace vexo::tools::families {

namespace json = boost::json;

namespace {

// Looks things up in memory and past chats, condenses the current conversation and changes the
// assistant's own state. The search and profile tools clean their arguments, ask the cloud client
// or the memory index, and format what comes back. The digest is computed from the messages in the
// ToolContext, while the summary and pause tools act on the agent that context points to, which
// may be absent. Learning mode is different: it changes the process-wide settings, saves them and
// tells the windows. The map at the end makes these handlers reachable by tool name.
constexpr long long kMaxSearchResults = 10;
// Applied on each side of a match, so a snippet holds up to 160 characters besides the match
// itself.
constexpr std::size_t kSnippetContext = 80;
constexpr std::size_t kMinSummaryLength = 50;

std::string cut_chars(std::string_view s, std::size_t n) { return std::string(utils::utf8_prefix(s, n)); }

// ---- update_profile ----

constexpr const char* kProfileParts[] = {"profile", "company", "preferences"};

net::awaitable<std::string> update_profile(ToolContext&, const json::object& args) {
  auto client = available_cloud_client();
  if (!client) co_return "Error: Halvo not connected";
  // Checks all three parts before anything is read or sent, so one malformed part stops the whole
  // update. The exception leaves this handler uncaught.
  for (const char* part : kProfileParts) {
    const auto* given = args.if_contains(part);
    if (given && !given->is_null() && !given->is_object()) {
      throw std::invalid_argument(std::string("'") + part + "' must be an object");
    }
  }
  json::object stored;
  try {
    stored = co_await client->get_account_memory();
  } catch (const std::exception&) {
    stored = {};
  }
  json::object memory;
  std::vector<std::string> changed;
  for (const char* part : kProfileParts) {
    json::object fields;
    // Starts from the stored fields so that keys the call does not mention are kept.
    if (const auto* old = stored.if_contains(part); old && old->is_object()) fields = old->as_object();
    if (const auto* given = args.if_contains(part); given && given->is_object()) {
      for (const auto& [key, value] : given->as_object()) {
        // Null and empty strings are skipped and so cannot clear a field. With a stored city and
        // job, giving a new job and an empty city changes the job, keeps the city and reports only
        // profile.job.
        if (value.is_null() || (value.is_string() && value.as_string().empty())) continue;
        // The merge is one level deep: a nested object given for a key replaces the old value as a
        // whole.
        fields[key] = value;
        changed.push_back(std::string(part) + "." + std::string(key));
      }
    }
    // All three parts go into the object that is sent, including those the call left out, which
    // carry their stored fields.
    memory[part] = std::move(fields);
  }
  // Counts accepted fields, not differences: a field given with its present value still causes a
  // write, while a call with only blanks writes nothing.
  if (changed.empty()) co_return "No fields to update.";
  std::string error;
  try {
    co_await client->update_account_memory(std::move(memory));
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) co_return "Error saving profile: " + error;
  ws_manager().broadcast({{"type", "profile_updated"}});
  std::string names;
  for (const auto& c : changed) names += (names.empty() ? "" : ", ") + c;
  co_return "\xE2\x9C\x85 Profile updated: " + names;
}

// ---- search_memory ----

// A distance as the search reports it: rounded to four places, written shortest.
std::string distance_text(double d) {
  // For example 0.123456 becomes 1234.56, rounds to 1235 and gives 0.1235.
  const double rounded = std::round(d * 10000.0) / 10000.0;
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, rounded);
  std::string out(buf, r.ptr);
  // The shortest form of a whole number has no point, so 1 is written "1.0". The test for "e"
  // leaves exponent forms such as 1e-04 alone.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

net::awaitable<std::string> search_memory_tool(ToolContext&, const json::object& args) {
  const std::string query = halvo::text::trimmed(string_arg(args, "query"));
  if (query.empty()) co_return "\xE2\x9D\x8C Missing 'query' parameter.";
  const long long n = std::min(int_arg(args, "n_results", 5), kMaxSearchResults);
  std::vector<memory::MemoryHit> hits;
  std::string error;
  try {
    // A negative count is raised to 0 before the cast, as it would otherwise turn into an enormous
    // unsigned number. Together with the cap above, a request for 25 asks for 10 and one for -3
    // asks for 0.
    hits = co_await memory::search_memory(query, static_cast<std::size_t>(std::max(n, 0LL)));
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) co_return "\xE2\x9D\x8C Memory search failed: " + error;
  if (hits.empty()) co_return "Aucun r\xC3\xA9sultat trouv\xC3\xA9 dans ma m\xC3\xA9moire.";
  std::string out = "\xF0\x9F\x94\x8D **R\xC3\xA9sultats pour** \"" + query + "\" (" +
                    std::to_string(hits.size()) + " trouv\xC3\xA9s):\n";
  for (const auto& h : hits) {
    out += "\n**[" + h.category + "]** (distance: " + distance_text(h.distance) + ")\n" + h.content + "\n";
  }
  co_return out;
}

// ---- search_in_chats ----

struct ChatHit {
  std::string title, id, role, snippet, timestamp;
};

// A member of the wrong type is treated like a missing one, so odd rows from the cloud give the
// fallback instead of an exception.
std::string text_member(const json::object& o, std::string_view key, std::string_view fallback = "") {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string(fallback);
}

// The content around the first case-insensitive occurrence of `needle`, or nothing.
std::optional<std::string> chat_snippet(const std::string& content, const std::u32string& needle) {
  // Works on code points, so the cut cannot split a character. The position is found in the folded
  // copy but applied to the original, which relies on both having the same character positions.
  const std::u32string text = utils::utf8_decode(content);
  const std::u32string folded = utils::utf8_decode(memory::fold_case(content));
  const auto at = folded.find(needle);
  if (at == std::u32string::npos) return std::nullopt;
  // For a match at 100 with a needle of 5 in a text of 300, the snippet runs from 20 to 185 with
  // dots at both ends. For a match at 30 it starts at 0 and has no leading dots; the test also
  // keeps the subtraction from wrapping below zero.
  const std::size_t start = at > kSnippetContext ? at - kSnippetContext : 0;
  const std::size_t end = std::min(text.size(), at + needle.size() + kSnippetContext);
  std::string out = utils::utf8_encode(std::u32string_view(text).substr(start, end - start));
  if (start > 0) out = "..." + out;
  if (end < text.size()) out += "...";
  return out;
}

net::awaitable<std::string> search_in_chats_body(const std::string& query, long long max) {
  auto client = available_cloud_client();
  if (!client) co_return "\xE2\x9D\x8C Halvo not connected. Cannot search conversations.";
  const auto org = co_await client->get_org_id();
  if (!org || org->empty()) co_return "\xE2\x9D\x8C No organization found.";
  const auto conversations = co_await client->chat_list_conversations(*org);
  if (conversations.empty()) co_return "No conversations found.";
  const std::u32string needle = utils::utf8_decode(memory::fold_case(query));
  std::vector<ChatHit> hits;
  for (const auto& c : conversations) {
    if (!c.is_object()) continue;
    const std::string id = text_member(c.as_object(), "id");
    if (id.empty()) continue;
    // One request per conversation, made in turn, so the cost grows with the number of
    // conversations searched before the limit is reached.
    const auto conversation = co_await client->chat_get_conversation(id);
    if (!conversation) continue;
    const auto* messages = conversation->if_contains("messages");
    if (!messages || !messages->is_array()) continue;
    for (const auto& m : messages->as_array()) {
      if (!m.is_object()) continue;
      const auto* content = m.as_object().if_contains("content");
      if (!content || !content->is_string()) continue;
      auto snippet = chat_snippet(std::string(content->as_string()), needle);
      if (!snippet) continue;
      // Each matching message is a hit of its own, so several hits can come from one conversation
      // and count towards the limit separately.
      hits.push_back({text_member(*conversation, "title", "Untitled"), id,
                      text_member(m.as_object(), "role", "?"), std::move(*snippet),
                      text_member(m.as_object(), "timestamp")});
      if (static_cast<long long>(hits.size()) >= max) break;
    }
    // The break above leaves only the message loop. This second test ends the outer loop too, and
    // so avoids fetching further conversations.
    if (static_cast<long long>(hits.size()) >= max) break;
  }
  if (hits.empty()) co_return "No results found for \"" + query + "\" in chat history.";
  std::string out = "\xF0\x9F\x94\x8D **Search results for** \"" + query + "\" (" +
                    std::to_string(hits.size()) + " found):\n";
  for (const auto& h : hits) {
    out += "\n**[" + h.title + "]** (" + h.role + ", " + h.timestamp + ")\n> " + h.snippet + "\n";
  }
  co_return out;
}

net::awaitable<std::string> search_in_chats(ToolContext&, const json::object& args) {
  const std::string query = halvo::text::trimmed(string_arg(args, "query"));
  if (query.empty()) co_return "\xE2\x9D\x8C Missing 'query' parameter.";
  const long long max = std::min(int_arg(args, "max_results", 5), kMaxSearchResults);
  std::string error;
  try {
    co_return co_await search_in_chats_body(query, max);
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_return "\xE2\x9D\x8C Chat search failed: " + error;
}

// ---- summarize_conversation ----

std::string message_text(const json::value& content) {
  // Content is either a plain string or an array of parts, of which only the text parts are joined
  // with blanks. Anything else gives an empty text, and the digest skips that message.
  if (content.is_string()) return std::string(content.as_string());
  std::string out;
  if (const auto* parts = content.if_array()) {
    for (const auto& p : *parts) {
      if (!p.is_object() || text_member(p.as_object(), "type") != "text") continue;
      if (!out.empty()) out += " ";
      out += text_member(p.as_object(), "text");
    }
  }
  return out;
}

std::string without_signs(std::string s) {
  for (std::string_view sign : {std::string_view("\xF0\x9F\x94\xA7"), std::string_view("\xF0\x9F\x93\x8B")}) {
    // Searches again from the start after each removal; the text gets shorter every time, so the
    // loop ends.
    for (auto at = s.find(sign); at != std::string::npos; at = s.find(sign)) s.erase(at, sign.size());
  }
  return s;
}

std::string conversation_digest(const json::array& messages, const std::string& focus) {
  std::vector<std::string> users, assistants, tool_calls;
  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    const auto* content = m.as_object().if_contains("content");
    if (!content) continue;
    const std::string text = message_text(*content);
    if (text.empty()) continue;
    const std::string role = text_member(m.as_object(), "role");
    if (role == "user") {
      users.push_back(cut_chars(text, 200));
    } else if (role == "assistant") {
      assistants.push_back(cut_chars(text, 300));
      // The mark is looked for in the full text, not in the shortened copy, so a mark beyond the
      // cut still counts.
      if (text.find("\xF0\x9F\x94\xA7") != std::string::npos) tool_calls.push_back(cut_chars(text, 150));
    }
  }
  // "all" switches on every part. A focus that matches no part leaves the digest empty.
  const auto wanted = [&](std::string_view part) { return focus == "all" || focus == part; };
  const auto last = [](const std::vector<std::string>& v, std::size_t n) {
    // The smaller of the two numbers keeps the start inside the vector: the last 5 of 2 entries
    // are both of them.
    return std::vector<std::string>(v.end() - static_cast<std::ptrdiff_t>(std::min(n, v.size())), v.end());
  };
  std::vector<std::string> lines;
  if (wanted("decisions")) {
    lines.push_back("## \xF0\x9F\x93\x8A Conversation Overview");
    // The total covers the whole array, including messages with other roles or without text, so it
    // can exceed the user and assistant counts added together.
    lines.push_back("- Messages: " + std::to_string(messages.size()) + " (" + std::to_string(users.size()) +
                    " user, " + std::to_string(assistants.size()) + " assistant)");
    lines.push_back("- Tool calls detected: " + std::to_string(tool_calls.size()));
  }
  if (wanted("user_info")) {
    lines.push_back("");
    lines.push_back("## \xF0\x9F\x91\xA4 User Messages (derniers)");
    for (const auto& u : last(users, 5)) lines.push_back("- " + cut_chars(u, 100) + "...");
  }
  if (wanted("actions") && !tool_calls.empty()) {
    lines.push_back("");
    lines.push_back("## \xF0\x9F\x94\xA7 Actions Performed");
    for (const auto& t : last(tool_calls, 5)) lines.push_back("- " + cut_chars(t, 100) + "...");
  }
  if (wanted("technical")) {
    lines.push_back("");
    lines.push_back("## \xF0\x9F\x92\xAC Key Assistant Responses");
    // The signs are removed before the cut so that they use up none of the 150 characters.
    for (const auto& a : last(assistants, 3)) lines.push_back("- " + cut_chars(without_signs(a), 150) + "...");
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

net::awaitable<std::string> summarize_conversation(ToolContext& ctx, const json::object& args) {
  std::string focus = string_arg(args, "focus");
  if (focus.empty()) focus = "all";
  const long long max_length = int_arg(args, "max_length", 2000);
  if (ctx.messages().empty()) co_return "No conversation to summarize.";
  std::string digest = conversation_digest(ctx.messages(), focus);
  // Compared as signed numbers, because a negative max_length turned unsigned would look like a
  // huge limit and switch the cut off.
  if (static_cast<long long>(utils::utf8_length(digest)) > max_length) {
    // A limit under the mark's own room keeps nothing of the digest (never a cut from its end).
    const long long keep = std::max(0LL, max_length - 50);
    // With a limit of 2000 and a digest of 2600 characters, 1950 are kept and the mark adds 17.
    // With a limit of 30 nothing is kept and only the mark is returned.
    digest = cut_chars(digest, static_cast<std::size_t>(keep)) + "\n\n... [truncated]";
  }
  co_return digest;
}

// ---- conversation summary, pause, time, learning mode ----

net::awaitable<std::string> save_sequence_summary(ToolContext& ctx, const json::object& args) {
  const std::string summary = string_arg(args, "summary");
  if (summary.empty()) co_return "Error: No summary provided";
  const std::size_t n = utils::utf8_length(summary);
  // 49 characters are refused and 50 accepted, by utf8_length and not by bytes. The error text
  // repeats the number, so both need changing together.
  if (n < kMinSummaryLength) {
    co_return "Error: Summary too short. Please provide a meaningful summary (at least 50 characters).";
  }
  // The context may come without an agent, and the pointer has to be tested before the summary is
  // handed to it.
  if (!ctx.agent()) co_return "Error saving summary: no conversation";
  try {
    ctx.agent()->save_sequence_summary(summary);
  } catch (const std::exception& e) {
    co_return std::string("Error saving summary: ") + e.what();
  }
  co_return "\xE2\x9C\x85 Summary saved (" + std::to_string(n) +
      " chars). Future messages will use this summary + only the last 2 messages for context.";
}

net::awaitable<std::string> clear_sequence_summary(ToolContext& ctx, const json::object&) {
  if (!ctx.agent()) co_return "Error clearing summary: no conversation";
  try {
    ctx.agent()->clear_sequence_summary();
  } catch (const std::exception& e) {
    co_return std::string("Error clearing summary: ") + e.what();
  }
  co_return "\xE2\x9C\x85 Summary cleared. Full message history will be used again.";
}

net::awaitable<std::string> pause_agent(ToolContext& ctx, const json::object& args) {
  std::string reason = string_arg(args, "reason");
  if (reason.empty()) reason = "Waiting for user input";
  // Only raises a flag on the agent; nothing is interrupted here, and the tool call itself
  // finishes normally.
  if (ctx.agent()) ctx.agent()->is_paused = true;
  co_return "Agent paused: " + reason;
}

net::awaitable<std::string> get_current_time(ToolContext&, const json::object&) {
  const std::time_t now = std::chrono::system_clock::to_time_t(net::system_now());
  std::tm local{};
  // Fills the caller's own structure, unlike localtime, whose shared static result another thread
  // could overwrite.
  localtime_r(&now, &local);
  char buf[64];
  // strftime returns the length written, or 0 if the text does not fit, when the buffer's contents
  // are unspecified. Building the string from that length avoids reading them.
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &local);
  co_return "Current time: " + std::string(buf, n);
}

net::awaitable<std::string> activate_learning_mode(ToolContext&, const json::object& args) {
  const std::string action = halvo::text::ascii_lower(halvo::text::trimmed(string_arg(args, "action")));
  if (action != "activate" && action != "deactivate") {
    co_return "Error: action must be 'activate' or 'deactivate'.";
  }
  const bool on = action == "activate";
  // The setting has to change before the save, which takes no argument and so depends on the state
  // already being updated. The windows are told last, with the value just set.
  config::settings().LEARNING_ACTIVATED = on;
  database::save_app_settings_to_db();
  ws_manager().broadcast({{"type", "settings_updated"}, {"learning_activated", on}});
  if (!on) co_return "Learning mode is now OFF.";
  co_return "Learning mode is now ON. The chat will show learning mode; at the end of this session "
            "use learn_skill to save what you learned.";
}

}  // namespace

// The keys have to match the tool names in the family's definition table. memory_handlers() takes
// this map as its starting point.
HandlerMap self_management_handlers() {
  HandlerMap h;
  h["update_profile"] = {update_profile};
  h["search_memory"] = {search_memory_tool};
  h["search_in_chats"] = {search_in_chats};
  h["summarize_conversation"] = {summarize_conversation};
  h["save_sequence_summary"] = {save_sequence_summary};
  h["clear_sequence_summary"] = {clear_sequence_summary};
  h["pause_agent"] = {pause_agent};
  h["get_current_time"] = {get_current_time};
  h["activate_learning_mode"] = {activate_learning_mode};
  return h;
}

}  // namespace vexo::tools::families
