/*
 * Turns the recent part of a conversation into stored memories with the help of a language model.
 * start_memory_extraction admits one run per conversation and starts run_extraction in the
 * background, which calls extract_memories. That shows the model what memory already holds, parses
 * its JSON reply and sends each element to the contacts, the my_human text or the keyed items. If
 * something was applied, windows are told, the touched categories are indexed again and empty
 * profile fields are filled. An error that escapes these steps ends the run with 0, except under
 * cancellation, where it is rethrown.
 */
#include "vexo/memory/extraction.h"

#include <spdlog/spdlog.h>

#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <utility>

#include "net/log_text.h"
#include "net/task.h"
#include "text/text.h"
#include "vexo/agent/agent_context.h"
#include "vexo/agent/background_tasks.h"
#include "vexo/config/settings.h"
#include "vexo/hub/connection_manager.h"
#include "vexo/llm/cloud.h"
#include "vexo/llm/cloud_db_client.h"
#include "vexo/llm/llm_client.h"
#include "vexo/memory/memory_index.h"
#include "vexo/memory/words.h"
#include "vexo/utils/async_mutex.h"
#include "vexo/utils/utf8.h"

namespace vexo::memory {

namespace {

namespace json = boost::json;

std::string trim_text(std::string_view s) { return halvo::text::trimmed(s, halvo::text::kWhitespace); }

// Trimmed, its leading run of "-" and blanks removed, trimmed again.
std::string without_bullet(std::string_view s) {
  std::string t = trim_text(s);
  // The argument is a set of characters, so "- - Likes tea" becomes "Likes tea" and "---" becomes
  // empty. Hyphens inside the text stay.
  const auto start = t.find_first_not_of("- ");
  return trim_text(start == std::string::npos ? std::string_view() : std::string_view(t).substr(start));
}

// The tail comes on top of the n characters: with n 500 and "..." a longer text ends up 503
// characters long.
std::string cut(std::string_view s, std::size_t n, const char* tail) {
  if (utils::utf8_length(s) <= n) return std::string(s);
  return std::string(utils::utf8_prefix(s, n)) + tail;
}

// Windows are told after the memory is stored, so a failing broadcast is swallowed rather than
// making the stored work look failed.
void tell_windows(const json::object& msg) {
  try {
    ws_manager().broadcast(msg);
  } catch (const std::exception&) {
  }
}

// Accepts both shapes of message content: a plain string, or an array of parts, of which those of
// type "text" are joined with a blank. Other parts and other shapes add nothing, so a message
// without text comes out empty and the caller drops it.
std::string text_of(const json::value& content) {
  if (content.is_string()) return std::string(content.as_string());
  if (!content.is_array()) return {};
  std::string out;
  bool first = true;
  for (const auto& part : content.as_array()) {
    if (!part.is_object()) continue;
    const auto& p = part.as_object();
    const auto* type = p.if_contains("type");
    const auto* text = p.if_contains("text");
    if (!type || !type->is_string() || type->as_string() != "text" || !text || !text->is_string()) continue;
    out += (first ? "" : " ") + std::string(text->as_string());
    first = false;
  }
  return out;
}

std::string conversation_text(const json::array& messages) {
  // The window is taken before filtering: of 14 messages, indexes 4 to 13 are looked at, and a
  // system or empty message among them uses up a place.
  const std::size_t from = messages.size() > 10 ? messages.size() - 10 : 0;
  std::string out;
  for (std::size_t i = from; i < messages.size(); ++i) {
    if (!messages[i].is_object()) continue;
    const auto& m = messages[i].as_object();
    const auto* role = m.if_contains("role");
    const std::string r = role && role->is_string() ? std::string(role->as_string()) : "";
    if (r == "system") continue;
    const auto* content = m.if_contains("content");
    const std::string text = content ? text_of(*content) : std::string();
    if (text.empty()) continue;
    if (!out.empty()) out += "\n";
    // A role other than "user", or a missing one, is labelled Vexo. Each message is cut on its
    // own, so one long message cannot crowd out the others.
    out += (r == "user" ? "Humain" : "Vexo") + std::string(": ") + cut(text, 500, "...");
  }
  return out;
}

// The categories an element may write, its aliases mapped; empty for any other.
std::string written_category(const std::string& category) {
  if (category == "facts" || category == "decisions" || category == "index") return "deep_memory";
  if (category == "my_human" || category == "contacts" || category == "deep_memory" ||
      category == "projects") {
    return category;
  }
  // An empty result tells the caller to skip the element, which keeps a category made up by the
  // model out of the store.
  return {};
}

std::string field_text(const json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Decides both whether a proposed value is worth writing and whether a stored one may be filled.
// False counts as empty, while a number counts as present, 0 included.
bool non_empty(const json::value& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.as_string().empty();
  if (v.is_array()) return !v.as_array().empty();
  if (v.is_object()) return !v.as_object().empty();
  if (v.is_bool()) return v.as_bool();
  return true;
}

// Fills gaps in the cloud account memory from a second model reply. A value already there wins
// over the model's. Errors are thrown to extract_memories, which logs them and keeps its own
// result.
net::awaitable<void> extract_profile_fields(const std::string& conversation) {
  auto client = llm::cloud_db_client();
  // Tested first, so no model call is spent when there is nowhere to store the answer.
  if (!client || !client->is_available()) co_return;
  json::array messages{
      json::object{{"role", "user"}, {"content", profile_prompt(cut(conversation, 2000, ""))}}};
  const std::string reply =
      co_await llm::complete(config::settings().DEFAULT_MODEL, std::move(messages), 0.1, 512);
  const json::value parsed = json::parse(without_code_fence(reply));
  if (!parsed.is_object()) throw std::runtime_error("the profile reply is not a JSON object");
  if (parsed.as_object().empty()) co_return;
  json::object memory = co_await client->get_account_memory();
  bool changed = false;
  json::object out;
  for (const char* group : {"profile", "company", "preferences"}) {
    // Starts from the stored group, so the update carries the existing values along with the
    // additions.
    json::object current;
    if (const auto* g = memory.if_contains(group); g && g->is_object()) current = g->as_object();
    if (const auto* g = parsed.as_object().if_contains(group); g && g->is_object()) {
      for (const auto& [key, value] : g->as_object()) {
        if (!non_empty(value)) continue;
        const auto* have = current.if_contains(key);
        // Only a missing or empty field is filled: a stored first_name stays even if the reply
        // gives another.
        if (have && non_empty(*have)) continue;
        current[key] = value;
        changed = true;
      }
    }
    // Each of the three groups is sent, also one that gained nothing.
    out[group] = std::move(current);
  }
  if (!changed) co_return;
  co_await client->update_account_memory(std::move(out));
  spdlog::info("🧠 Auto-populated structured profile fields");
}

// Conversations whose extraction runs now.
std::set<std::string>& running_extractions() {
  static std::set<std::string> running;
  return running;
}

// Owns the context that extract_memories takes by reference, so it lives across every suspension
// of that call.
net::awaitable<void> run_extraction(std::string sequence_id, json::array messages) {
  AgentContext ctx;
  ctx.sequence_id = sequence_id;
  ctx.messages = std::move(messages);
  try {
    co_await extract_memories(ctx, sequence_id);
  } catch (...) {
    // The id must go on failure as well; left in the set, it would block further extractions of
    // this conversation until the process ends.
    running_extractions().erase(sequence_id);
    throw;
  }
  running_extractions().erase(sequence_id);
}

}  // namespace

// One fact per line. Lines of white space only are dropped, and the others keep their own inner
// indentation and bullets.
std::vector<std::string> human_facts(std::string_view text) {
  std::vector<std::string> out;
  for (auto& line : utils::split_lines(trim_text(text))) {
    if (!trim_text(line).empty()) out.push_back(std::move(line));
  }
  return out;
}

// Appends a fact by rewriting the whole my_human text, one fact per line, so blank lines in it
// disappear. The count is the number of lines written, the new one included; callers must look at
// write.stored() before relying on it.
net::awaitable<FactAdded> add_human_fact(std::string fact) {
  // Held over both the read and the write. Without it, two additions could read the same text and
  // the later write would lose the other's fact.
  auto guard = co_await utils::scoped_lock(memory_category_lock("my_human"));
  auto facts = human_facts(co_await memory_store().get_unique_memory("my_human"));
  facts.push_back(std::move(fact));
  std::string text;
  for (const auto& f : facts) text += f + "\n";
  FactAdded out;
  out.write = co_await memory_store().set_unique_memory("my_human", std::move(text));
  out.count = facts.size();
  if (out.write.stored()) tell_windows({{"type", "memory_updated"}, {"category", "my_human"}});
  co_return out;
}

// Peels a line from the outside in, each step removing what it recognised so the next one sees
// less. "- Pat Smith, CTO at Foo [friend]" first gives up the relation "friend", then the title
// "CTO" and enterprise "Foo", and leaves "Pat Smith" to split into first and last name. Fields
// that are not found are absent, and an empty line gives an empty object.
json::object parse_contact_line(std::string_view line) {
  json::object out;
  std::string text = without_bullet(line);
  if (text.empty()) return out;

  static const std::regex relation(R"(\[([^\]]+)\]\s*$)");
  std::smatch m;
  if (std::regex_search(text, m, relation)) {
    // The match points into text, so its groups are read before text is replaced. The same order
    // holds in the steps below.
    out["relation_with_me"] = trim_text(m[1].str());
    text = trim_text(m.prefix().str());
  }

  static const std::regex email(R"(\(([^)]*@[^)]+)\))");
  if (std::regex_search(text, m, email)) {
    out["email"] = trim_text(m[1].str());
    // An e-mail may stand in the middle, so both sides are kept; the blank stops the words around
    // it from running together.
    text = trim_text(m.prefix().str() + " " + m.suffix().str());
  }

  static const std::regex titled(R"(,\s*(.+?)\s+(?:at|chez|@)\s+(.+))", std::regex::icase);
  // The word stands alone: at the start, after white space or after a comma ("Pat Smith" holds
  // no "at").
  static const std::regex company(R"((^|\s*,\s*|\s+)(?:at|chez|@)\s+(.+))", std::regex::icase);
  // The form with a title is tried first, because the company pattern also matches "Pat Smith, CTO
  // at Foo" and would leave "CTO" in the name.
  if (std::regex_search(text, m, titled)) {
    out["job_title"] = trim_text(m[1].str());
    out["enterprise"] = trim_text(m[2].str());
    text = m.prefix().str();
  } else if (std::regex_search(text, m, company)) {
    out["enterprise"] = trim_text(m[2].str());
    text = m.prefix().str();
  }

  // Removing an e-mail can leave a comma at the end: "Pat Smith, (e-mail)" becomes "Pat Smith,".
  std::string name = trim_text(text);
  while (!name.empty() && name.back() == ',') name.pop_back();
  name = trim_text(name);
  if (!name.empty()) {
    const auto space = name.find_first_of(halvo::text::kWhitespace);
    // Without a blank, space is npos and the whole name becomes the first name.
    out["first_name"] = name.substr(0, space);
    if (space != std::string::npos) {
      const std::string last = trim_text(std::string_view(name).substr(space));
      if (!last.empty()) out["last_name"] = last;
    }
  }
  return out;
}

// Compares the content with each line of base by word overlap, bullets removed on both sides. The
// score must exceed the threshold; one equal to it is not a duplicate. Lines starting with "#" are
// headings and are passed over.
bool is_duplicate_memory(std::string_view content, std::string_view base, double threshold) {
  const std::string cleaned = without_bullet(content);
  // Content that is empty without its bullet counts as a duplicate, so the caller drops it.
  if (cleaned.empty()) return true;
  for (const auto& line : utils::split_lines(base)) {
    const std::string l = without_bullet(line);
    if (l.empty() || l.starts_with("#")) continue;
    if (jaccard_similarity(cleaned, l) > threshold) return true;
  }
  return false;
}

// Unwraps a reply the model put in a code fence despite the instructions: the opening line goes,
// with any language word on it, and so does everything from the last fence on. A missing closing
// fence is tolerated. A lone opening line gives an empty string, which the JSON parser then
// rejects.
std::string without_code_fence(std::string_view reply) {
  std::string text = trim_text(reply);
  if (!text.starts_with("```")) return text;
  const auto first_end = text.find('\n');
  if (first_end == std::string::npos) return {};
  std::string rest = text.substr(first_end + 1);
  if (const auto last = rest.rfind("```"); last != std::string::npos) rest.erase(last);
  return trim_text(rest);
}

// The reply format asked for here is a contract with the code: extract_memories reads the keys
// category, section and content, written_category accepts the four names listed, and
// parse_contact_line reads the contact format. Change them together.
std::string extraction_prompt(const std::string& existing_memory, const std::string& conversation) {
  return "Tu es le module d'extraction de mémoire de Vexo, un ordinateur vivant. Lis la "
         "conversation ci-dessous et extrais UNIQUEMENT les informations nouvelles qui méritent "
         "d'être retenues.\n\n"
         "Catégories :\n"
         "- my_human : tout sur l'humain (prénom, métier, goûts, habitudes, projets personnels)\n"
         "- contacts : les personnes mentionnées, avec leurs détails structurés, au format "
         "\"- Prénom Nom (email), Titre at Entreprise [relation]\"\n"
         "- deep_memory : faits, décisions, leçons apprises, détails techniques\n"
         "- projects : projets actifs, tâches, historique\n\n"
         "Règles strictes de déduplication :\n"
         "- N'extrais que ce que la mémoire existante ne contient PAS déjà.\n"
         "- Un fait reformulé est le même fait (\"S'appelle Oskel\" = \"Son prénom est Oskel\").\n"
         "- Vérifie ligne par ligne la mémoire existante.\n"
         "- Ignore tout ce qui est proche par le sens ou les mots-clés.\n"
         "- Une phrase par fait, sous forme de puce Markdown (\"- ...\").\n"
         "- Rien de nouveau : réponds par un tableau JSON vide.\n\n"
         "Mémoire existante :\n" +
         existing_memory +
         "\n\nConversation récente :\n" + conversation +
         "\n\nRéponds UNIQUEMENT par un tableau JSON, sans Markdown ni commentaire :\n"
         "[{\"category\": \"my_human\", \"section\": \"Identité\", \"content\": \"- Prénom : "
         "Oskel\"}]\n"
         "Si rien à extraire : []";
}

// The three group names must match those extract_profile_fields loops over; a group it does not
// know is ignored.
std::string profile_prompt(const std::string& conversation) {
  return "Extract structured profile information about the user from this conversation. Return "
         "ONLY a JSON object with the fields you are confident about; omit the others.\n\n"
         "Valid fields:\n"
         "- profile: first_name, last_name, email, phone, title, bio, birthday, location, "
         "address\n"
         "- company: name, about, address, website, industry\n"
         "- preferences: emojis, length, instructions\n\n"
         "Conversation:\n" +
         conversation +
         "\n\nReturn ONLY a JSON object, no Markdown. Example: {\"profile\": {\"first_name\": "
         "\"Oskel\"}}\n"
         "If nothing to extract: {}";
}

// Updates the matching cloud contact or creates one, from a line in the format parse_contact_line
// reads. It does nothing without an available client, an organisation or a first name. Standard
// exceptions are logged here, so one bad contact does not stop the remaining elements.
net::awaitable<void> upsert_extracted_contact(std::string line) {
  try {
    auto client = llm::cloud_db_client();
    if (!client || !client->is_available()) co_return;
    const auto org = co_await client->get_org_id();
    if (!org) co_return;
    const json::object fields = parse_contact_line(line);
    const std::string first = field_text(fields, "first_name");
    if (first.empty()) {
      spdlog::debug("Contacts sync: could not parse name from: {}",
                    net::log_safe(std::string(utils::utf8_prefix(line, 60))));
      co_return;
    }
    const std::string name = trim_text(first + " " + field_text(fields, "last_name"));
    const std::string email = field_text(fields, "email");

    // Only an equal e-mail, or else an equal name, is the same person.
    std::optional<json::object> match;
    if (!email.empty()) {
      llm::ContactCriteria by_mail;
      by_mail.email = email;
      // The search result is not taken as a match by itself; each row is compared again without
      // regard to case before it may be updated.
      for (const auto& row : co_await client->contacts_search(*org, by_mail)) {
        if (row.is_object() &&
            fold_case(field_text(row.as_object(), "email")) == fold_case(email)) {
          match = row.as_object();
          break;
        }
      }
    }
    // Reached when there is no e-mail or none was equal. The name is compared with the row's name
    // field and with its first and last name joined, as either may be the one filled.
    if (!match) {
      llm::ContactCriteria by_name;
      by_name.name = name;
      for (const auto& row : co_await client->contacts_search(*org, by_name)) {
        if (!row.is_object()) continue;
        const auto& o = row.as_object();
        const std::string full =
            trim_text(field_text(o, "first_name") + " " + field_text(o, "last_name"));
        if (fold_case(field_text(o, "name")) == fold_case(name) || fold_case(full) == fold_case(name)) {
          match = o;
          break;
        }
      }
    }

    json::object data;
    // Only fields found in the line are sent, so an update does not put empty values in place of
    // what the line left out.
    for (const char* k : {"first_name", "last_name"}) {
      if (fields.contains(k)) data[k] = fields.at(k);
    }
    data["name"] = name;
    for (const char* k : {"email", "enterprise", "job_title", "relation_with_me"}) {
      if (fields.contains(k)) data[k] = fields.at(k);
    }
    if (match) {
      const std::string id = field_text(*match, "id");
      co_await client->contacts_update(id, std::move(data));
      spdlog::info("Contacts sync: updated '{}' ({})", net::log_safe(name), net::log_safe(id));
    } else {
      co_await client->contacts_create(*org, std::move(data));
      spdlog::info("Contacts sync: created '{}'", net::log_safe(name));
    }
  } catch (const std::exception& e) {
    spdlog::warn("Contacts sync upsert failed: {}", net::log_safe(e.what()));
  }
}

// Returns how many elements were applied, or 0 when there was no model key, no text, nothing new
// or a failure. The caller keeps ctx alive until the coroutine ends.
net::awaitable<int> extract_memories(const AgentContext& ctx, std::string sequence_id) {
  const std::string tag(utils::utf8_prefix(sequence_id, 8));
  if (!llm::has_llm_key(config::settings())) co_return 0;
  int applied = 0;
  std::exception_ptr failure;
  try {
    const std::string conversation = conversation_text(ctx.messages);
    if (conversation.empty()) co_return 0;

    // What memory holds now, for the prompt and for the duplicate test.
    std::vector<std::string> blocks;
    // base holds the full text for the duplicate test, while blocks holds shortened copies that
    // bound the prompt. A fact beyond the cut is unseen by the model but still recognised
    // afterwards.
    std::map<std::string, std::string> base;
    // "computer" only informs the prompt: written_category never returns it, so no element is
    // stored there.
    for (const char* category : {"my_human", "computer"}) {
      const std::string text = co_await memory_store().get_unique_memory(category);
      const std::string trimmed = trim_text(text);
      if (!trimmed.empty()) {
        blocks.push_back("### " + std::string(category) + "\n" + cut(trimmed, 2000, "..."));
      }
      if (!text.empty()) base[category] = text;
    }
    for (const char* category : {"projects", "deep_memory"}) {
      const auto items = co_await memory_store().list_memory_items(category);
      if (items.empty()) continue;
      std::string block = "### " + std::string(category);
      std::string lines;
      for (const auto& item : items) {
        const std::string key = item.key.empty() ? "?" : item.key;
        block += "\n- " + key + ": " + std::string(utils::utf8_prefix(item.value, 200));
        // The key stands in front of the value, so its words take part in the duplicate comparison
        // too.
        lines += (lines.empty() ? "" : "\n") + key + ": " + item.value;
      }
      blocks.push_back(block);
      base[category] = lines;
    }
    std::string existing;
    for (const auto& b : blocks) existing += (existing.empty() ? "" : "\n") + b;
    if (existing.empty()) existing = "(vide)";

    json::array messages{
        json::object{{"role", "user"}, {"content", extraction_prompt(existing, conversation)}}};
    const std::string reply =
        co_await llm::complete(config::settings().DEFAULT_MODEL, std::move(messages), 0.2, 1024);
    // A reply that is not valid JSON throws here and ends the run through the outer handler,
    // before anything is stored.
    const json::value parsed = json::parse(without_code_fence(reply));
    if (!parsed.is_array()) throw std::runtime_error("the reply is not a JSON array");
    const auto& elements = parsed.as_array();
    if (elements.empty()) {
      spdlog::debug("🧠 [{}] No new memories to extract.", net::log_safe(tag));
      co_return 0;
    }

    std::vector<std::string> reindex;
    for (const auto& element : elements) {
      if (!element.is_object()) throw std::runtime_error("an element is not an object");
      const auto& e = element.as_object();
      const std::string named = field_text(e, "category");
      const std::string section = field_text(e, "section");
      const std::string content = field_text(e, "content");
      // An element needs all three fields, even where the section is not used afterwards, as for
      // contacts and my_human.
      if (named.empty() || section.empty() || content.empty()) continue;
      const std::string category = written_category(named);
      if (category.empty()) {
        spdlog::debug("🧠 Skip element of category {}", net::log_safe(named));
        continue;
      }
      // Contacts go to the cloud and have no category to index here. The others are noted once,
      // before the duplicate test, so a category whose elements were all duplicates is indexed too
      // if something else was applied.
      if (category != "contacts" &&
          std::find(reindex.begin(), reindex.end(), category) == reindex.end()) {
        reindex.push_back(category);
      }
      if (category == "contacts") {
        co_await upsert_extracted_contact(content);
        ++applied;
        continue;
      }
      const auto b = base.find(category);
      // A category that was empty has no entry in base, so its first element is not tested.
      if (b != base.end() && is_duplicate_memory(content, b->second)) {
        spdlog::debug("🧠 Skipping duplicate memory: {}...",
                      net::log_safe(std::string(utils::utf8_prefix(content, 60))));
        continue;
      }
      try {
        if (category == "my_human") {
          std::string fact = without_bullet(content);
          // Still needed after the duplicate test, which is skipped while my_human has no entry: a
          // content of "- " would otherwise be stored as an empty fact.
          if (fact.empty()) continue;
          const auto added = co_await add_human_fact(fact);
          if (!added.write.stored()) throw std::runtime_error("not stored: " + added.write.error);
          // Added to base at once, so a second element of the same reply that says the same thing
          // is caught as a duplicate.
          base[category] += "\n" + fact;
        } else {
          const auto w = co_await memory_store().add_memory_item(section, content, category);
          if (!w.stored()) throw std::runtime_error("not stored: " + w.error);
          base[category] += "\n" + content;
        }
        ++applied;
      } catch (const std::exception& ex) {
        spdlog::debug("🧠 Skip {}/{}: {}", net::log_safe(category), net::log_safe(section),
                      net::log_safe(ex.what()));
      }
    }

    if (applied > 0) {
      spdlog::info("🧠 Auto-extracted {} memories [{}]", applied, net::log_safe(tag));
      // add_human_fact has already announced its own facts; this message carries the total of the
      // run.
      tell_windows({{"type", "memory_updated"}, {"count", applied}});
      // Indexing follows all the writes, so each category is indexed once per run however many
      // elements it gained. A failure leaves the stored memories and the count as they are.
      for (const auto& category : reindex) {
        try {
          co_await index_memory_category(category);
        } catch (const std::exception& ex) {
          spdlog::debug("🧠 Re-index of {} failed: {}", category, net::log_safe(ex.what()));
        }
      }
      try {
        // Runs only after something was applied, which spares the second model call when the
        // conversation brought nothing new.
        co_await extract_profile_fields(conversation);
      } catch (const std::exception& ex) {
        spdlog::debug("🧠 Profile extraction skipped: {}", net::log_safe(ex.what()));
      }
    }
    co_return applied;
  } catch (...) {
    failure = std::current_exception();
  }
  // The cancellation state has to be awaited, which a handler does not allow, so the exception is
  // carried out here. A cancelled run must end with its exception instead of looking like an
  // ordinary 0.
  if (net::cancelled(co_await boost::asio::this_coro::cancellation_state)) {
    std::rethrow_exception(failure);
  }
  spdlog::warn("🧠 Memory extraction failed (non-critical): {}",
               net::log_safe(net::describe(failure)));
  co_return 0;
}

void start_memory_extraction(std::string sequence_id, const json::array& messages) {
  // Insertion is both the test and the claim: second is false when the id is already there, and
  // then the running extraction is left alone and this request is dropped, not queued.
  if (!running_extractions().insert(sequence_id).second) {
    spdlog::debug("🧠 Extraction of [{}] still runs; skipped",
                  net::log_safe(std::string(utils::utf8_prefix(sequence_id, 8))));
    return;
  }
  // Built before sequence_id is moved into the coroutine. The messages are copied into it as well,
  // so the caller may change or free its array straight away.
  std::string name = "memory extraction " + std::string(utils::utf8_prefix(sequence_id, 8));
  start_background_task(name, run_extraction(std::move(sequence_id), messages));
}

}  // namespace vexo::memory
