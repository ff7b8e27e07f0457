// The memory tools that change what the assistant knows: the numbered facts about the user,
// the memory categories (contacts included) and the soul.
#include "vexo/tools/families/memory_handlers.h"

#include <cctype>
#include <climits>
#include <stdexcept>

#include <boost/json/serialize.hpp>

#include "text/text.h"
#include "vexo/agent/memory_store.h"
#include "vexo/agent/memory_text.h"
#include "vexo/agent/py_json.h"
#include "vexo/hub/connection_manager.h"
#include "vexo/llm/cloud_db_client.h"
#include "vexo/memory/extraction.h"
#include "vexo/memory/memory_index.h"
#include "vexo/tools/cloud_tools.h"
#include "vexo/utils/async_mutex.h"
#include "vexo/utils/utf8.h"

namespace vexo::tools::families {

namespace json = boost::json;

namespace {

// Turns tool arguments into reads and writes of the stored memory and answers with a text for the
// model. A thin handler calls a body coroutine, which checks the arguments, takes the category's
// lock where a whole text is rewritten, reads, edits, writes back and then tells the windows. The
// facts of my_human are addressed by position or by text, other single-text categories by exact
// passage, item categories by row id, and contacts through the cloud client's own calls. A
// MemoryWrite that stored nothing passes through unstored(), which supplies the answer and keeps
// the success steps from running.
constexpr std::string_view kValidReadCategories =
    "my_human, soul, computer, projects, deep_memory, contacts";
// Compared with utf8_length and cut with utf8_prefix, so the limit is not a byte count.
constexpr std::size_t kSingleTextShown = 3000;
constexpr std::size_t kItemPreview = 200;
// Passed to the cloud as the row limit, so the number in the contacts heading counts the rows
// returned and not necessarily all contacts.
constexpr int kContactsShown = 50;

// Swallows a failed broadcast. The change is already stored when this runs, and an error escaping
// here would make a successful write look like a failed one.
void memory_announce(const json::object& msg) {
  try {
    ws_manager().broadcast(msg);
  } catch (const std::exception&) {
  }
}

std::string trimmed_arg(const json::object& args, std::string_view key) {
  return halvo::text::trimmed(string_arg(args, key));
}

// The aliases of deep_memory.
std::string memory_category_arg(const json::object& args) {
  // A missing category means my_human, both for reading and for updating, so a call without one
  // lands on the facts about the user.
  std::string c = string_arg(args, "category");
  if (c.empty()) c = "my_human";
  if (c == "facts" || c == "decisions" || c == "index") c = "deep_memory";
  return c;
}

// Contacts are admitted separately because they go through the client's contact calls and not
// through the memory store.
bool readable_category(const std::string& c) { return is_memory_category(c) || c == "contacts"; }

std::string invalid_category(const std::string& c) {
  return "Error: Invalid category '" + c + "'. Valid: " + std::string(kValidReadCategories);
}

// Tells only the state at this moment. The connection can drop before the write, which is why
// write results still go through unstored().
bool memory_connected() { return available_cloud_client() != nullptr; }

// The answer for a write that stored nothing, or nothing when it was stored.
std::optional<std::string> unstored(const MemoryWrite& w, std::string_view error_prefix) {
  if (w.status == MemoryWriteStatus::NotConnected) return std::string(kCloudNotConnected);
  // Only a refused write gets the caller's prefix; the not-connected text goes out unchanged.
  if (w.status == MemoryWriteStatus::Failed) return std::string(error_prefix) + w.error;
  return std::nullopt;
}

// One fact per line, each closed by a newline: two facts "a" and "b" give "a", newline, "b",
// newline. An empty list gives an empty text, which is what deleting the last fact stores.
std::string facts_text(const std::vector<std::string>& facts) {
  std::string text;
  for (const auto& f : facts) text += f + "\n";
  return text;
}

std::string range_error(long long line, std::size_t n) {
  return "Error: line " + std::to_string(line) + " does not exist (1\xE2\x80\x93" +
         std::to_string(n) + ").";
}

// A fact as update_memory takes it: trimmed, leading "-" and blanks removed, trimmed again.
std::string cleaned_fact(std::string_view text) {
  std::string_view t = halvo::text::trim(text);
  // Strips any mix of dashes, blanks and tabs, so "- - likes tea" becomes "likes tea" and a bullet
  // copied from a list does not end up inside the fact.
  while (!t.empty() && (t.front() == '-' || t.front() == ' ' || t.front() == '\t')) {
    t.remove_prefix(1);
  }
  return halvo::text::trimmed(t);
}

// Both callers arrive here without holding the my_human lock, in contrast to change_fact, which
// needs it held.
net::awaitable<std::string> add_fact(std::string fact) {
  const auto added = co_await memory::add_human_fact(fact);
  if (auto refused = unstored(added.write, "Error updating memory: ")) co_return *refused;
  // The count after the addition doubles as the number of the new fact, since it is reported as
  // the line.
  co_return "\xE2\x9C\x85 Remembered (line " + std::to_string(added.count) + "): " + fact;
}

// Replaces (with `fact`) or removes (without) fact number `line` of `facts`, writes the list
// back and answers remember_human's text. The caller holds the category's lock.
net::awaitable<std::string> change_fact(std::vector<std::string> facts, std::size_t index,
                                        std::optional<std::string> fact) {
  // Copied before the list changes, because the answer quotes the old wording after it has been
  // overwritten or erased.
  const std::string old = facts[index];
  if (fact) {
    facts[index] = *fact;
  } else {
    facts.erase(facts.begin() + static_cast<std::ptrdiff_t>(index));
  }
  // The whole list is written back, not just the changed line, so a list read before another
  // writer finished would undo that writer's change.
  const auto w = co_await memory_store().set_unique_memory("my_human", facts_text(facts));
  if (auto refused = unstored(w, "Error updating memory: ")) co_return *refused;
  memory_announce({{"type", "memory_updated"}, {"category", "my_human"}});
  const std::string line = std::to_string(index + 1);
  if (fact) co_return "\xE2\x9C\x85 Updated line " + line + ": \xC2\xAB" + old + "\xC2\xBB \xE2\x86\x92 \xC2\xAB" + *fact + "\xC2\xBB";
  co_return "\xE2\x9C\x85 Deleted line " + line + ": \xC2\xAB" + old + "\xC2\xBB";
}

// Checks the action before the connection, so a wrong action is reported even when signed out.
// Adding returns early; updating and deleting share the locked part below.
net::awaitable<std::string> remember_body(const json::object& args) {
  std::string action = halvo::text::ascii_lower(trimmed_arg(args, "action"));
  if (action.empty()) action = "add";
  const std::string fact = trimmed_arg(args, "fact");
  if (action != "add" && action != "update" && action != "delete") {
    co_return "Error: unknown action '" + action + "'. Use add, update, or delete.";
  }
  if (!memory_connected()) co_return std::string(kCloudNotConnected);
  if (action == "add") {
    if (fact.empty()) co_return "Error: 'fact' is required for add.";
    co_return co_await add_fact(fact);
  }

  // Taken before the read and held until the coroutine returns, across the write in change_fact.
  // Without it two calls could start from the same list and the later write would lose the earlier
  // change.
  auto guard = co_await utils::scoped_lock(memory_category_lock("my_human"));
  auto facts = memory::human_facts(co_await memory_store().get_unique_memory("my_human"));
  const auto* line_arg = args.if_contains("line");
  // Null and an empty string count as a missing number and get the plain "required" answer, rather
  // than the conversion error further down.
  if (!line_arg || line_arg->is_null() ||
      (line_arg->is_string() && line_arg->as_string().empty())) {
    co_return "Error: 'line' number is required for " + action + ".";
  }
  if (action == "update" && fact.empty()) co_return "Error: 'fact' is required for update.";
  // The lowest possible value serves as the default so that an argument int_arg could not read can
  // be told from a real number, including 0 and negatives, which get the range answer.
  const long long line = int_arg(args, "line", LLONG_MIN);
  if (line == LLONG_MIN) {
    // This leaves the tool as an exception: neither this body nor handle_remember_human catches
    // it, while update_memory turns its exceptions into text.
    throw std::invalid_argument("invalid literal for int(): " + json::serialize(*line_arg));
  }
  if (line < 1 || static_cast<unsigned long long>(line) > facts.size()) {
    co_return range_error(line, facts.size());
  }
  // An empty optional tells change_fact to delete. An update therefore has to fill it, and the
  // check above has already made sure the fact is not empty.
  std::optional<std::string> replacement;
  if (action == "update") replacement = fact;
  co_return co_await change_fact(std::move(facts), static_cast<std::size_t>(line - 1),
                                 std::move(replacement));
}

// update_memory on my_human: an edit or delete names its fact by `old_content`; anything else
// adds the first non-empty of content, old_content and section.
net::awaitable<std::string> update_human_facts(const std::string& action, const std::string& content,
                                               const std::string& old_content,
                                               const std::string& section) {
  if ((action == "edit" || action == "delete") && !old_content.empty()) {
    if (!memory_connected()) co_return std::string(kCloudNotConnected);
    // Both sides are cleaned before comparing, so "- likes tea" finds the stored "likes tea".
    // Otherwise the whole fact has to match, including its case.
    const std::string wanted = cleaned_fact(old_content);
    auto guard = co_await utils::scoped_lock(memory_category_lock("my_human"));
    auto facts = memory::human_facts(co_await memory_store().get_unique_memory("my_human"));
    for (std::size_t i = 0; i < facts.size(); ++i) {
      // Only the first match is changed; a duplicate further down stays.
      if (cleaned_fact(facts[i]) != wanted) continue;
      std::optional<std::string> replacement;
      // An edit whose content is blank after cleaning, such as "- ", leaves the optional empty and
      // so deletes the fact.
      if (action == "edit" && !cleaned_fact(content).empty()) replacement = cleaned_fact(content);
      // The list is moved away here, which is fine only because the coroutine returns at once and
      // the loop does not look at it again.
      co_return co_await change_fact(std::move(facts), i, std::move(replacement));
    }
    co_return "\xE2\x9D\x8C Content not found in `my_human`. Make sure the text matches exactly.";
  }
  std::string fact;
  // The first non-empty candidate is final even when cleaning leaves nothing of it. A content of
  // "-" ends the search, and the answer then points to remember_human.
  for (const auto* candidate : {&content, &old_content, &section}) {
    if (!candidate->empty()) {
      fact = cleaned_fact(*candidate);
      break;
    }
  }
  if (fact.empty()) {
    co_return "Use `remember_human(action='add', fact='...')` instead of update_memory for my_human.";
  }
  if (!memory_connected()) co_return std::string(kCloudNotConnected);
  co_return co_await add_fact(fact);
}

// Serve both as argument names and as the keys of the row sent to the cloud, so a rename here
// changes both.
constexpr const char* kMemoryContactFields[] = {"first_name", "last_name", "email",
                                          "enterprise", "job_title", "relation_with_me"};

std::string contact_name(const json::object& fields) {
  auto text_of = [&](const char* k) {
    const auto* v = fields.if_contains(k);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  // The trim removes the joining blank when one part is missing; with both missing the result is
  // empty, which the caller treats as no name.
  return halvo::text::trimmed(text_of("first_name") + " " + text_of("last_name"));
}

// Handles contacts from start to finish, including its own connection and organization checks. The
// caller returns its answer directly, so the memory_updated message and the indexing of other
// categories do not follow. Exceptions from the client end up in update_memory.
net::awaitable<std::string> update_contact_memory(const std::string& action, const json::object& args) {
  auto client = available_cloud_client();
  if (!client) co_return "Error: Halvo not connected.";
  const auto org = co_await client->get_org_id();
  if (!org || org->empty()) co_return "Error: No organization found.";

  json::object fields;
  for (const char* k : kMemoryContactFields) {
    std::string v = trimmed_arg(args, k);
    // Empty arguments are left out of the row. An edit can therefore change a field but not blank
    // it.
    if (!v.empty()) fields[k] = v;
  }
  std::string id = string_arg(args, "memory_id");
  if (id.empty()) id = string_arg(args, "contact_id");

  if (action == "add") {
    std::string name = contact_name(fields);
    const std::string content = string_arg(args, "content");
    // The free text is parsed only when neither a name nor an email came as its own argument.
    // Parsed values then overwrite other given fields of the same key, and the name is worked out
    // again.
    if (name.empty() && !fields.contains("email") && !content.empty()) {
      for (auto& [k, v] : memory::parse_contact_line(content)) fields[k] = v;
      name = contact_name(fields);
    }
    if (name.empty()) co_return "Error: At least first_name or last_name is required for contacts.";
    fields["name"] = name;
    co_await client->contacts_create(*org, std::move(fields));
    co_return "\xE2\x9C\x85 Contact created: " + name;
  }
  if (action == "edit") {
    if (id.empty()) co_return "Error: 'memory_id' (contact_id) is required for edit.";
    if (fields.empty()) co_return "Error: Provide at least one field to update.";
    co_await client->contacts_update(id, std::move(fields));
    co_return "\xE2\x9C\x85 Contact " + id + " updated.";
  }
  // Only delete can get here, because update_memory_body has let through no actions but add, edit
  // and delete.
  if (id.empty()) co_return "Error: 'memory_id' (contact_id) is required for delete.";
  co_await client->contacts_delete(id);
  co_return "\xE2\x9C\x85 Contact " + id + " deleted.";
}

// The error text of a write that stored nothing, carried out of the category edits.
struct Unstored : std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class SingleEdit { Append, Replace, Remove };

// One edit of a single-row category under its lock: `added` appended to the section, or the
// first `old_content` replaced by `content` or removed. The result text, or the not-found text.
net::awaitable<std::string> edit_single_text(SingleEdit op, const std::string& category,
                                             const std::string& section, const std::string& added,
                                             const std::string& old_content,
                                             const std::string& content) {
  // Covers the read, the edit and the write together, since the category is stored as one text and
  // rewritten whole.
  auto guard = co_await utils::scoped_lock(memory_category_lock(category));
  const std::string text = co_await memory_store().get_unique_memory(category);
  std::optional<std::string> next;
  std::string done;
  if (op == SingleEdit::Append) {
    next = memory_with_section_content(text, section, added);
    done = "\xE2\x9C\x85 Memory updated: Added to `" + category + "` \xE2\x86\x92 section '" + section + "'";
  } else {
    // Reaches the model as "Error updating memory: Memory category is empty: ..." through
    // update_memory. Appending skips this check, so a first section can be added to an empty
    // category.
    if (text.empty()) throw std::invalid_argument("Memory category is empty: " + category);
    if (op == SingleEdit::Replace) {
      next = memory_with_replaced(text, old_content, content);
      done = "\xE2\x9C\x85 Memory edited in `" + category + "`: Replaced content successfully.";
    } else {
      next = memory_with_removed(text, old_content);
      done = "\xE2\x9C\x85 Memory cleaned in `" + category + "`: Content deleted successfully.";
    }
  }
  // Nothing has been written at this point; an absent result means the old text was not found.
  if (!next) {
    co_return "\xE2\x9D\x8C Content not found in `" + category + "`. Make sure the text matches exactly.";
  }
  const auto w = co_await memory_store().set_unique_memory(category, std::move(*next));
  // Thrown rather than returned, because a returned text would look like a result to
  // update_memory_body, which would go on to broadcast and index a change that was not stored.
  if (auto refused = unstored(w, "Error updating memory: ")) throw Unstored(*refused);
  co_return done;
}

// Picks the edit from which arguments are filled in. The order of the tests matters, since each
// later case relies on the earlier ones having failed.
net::awaitable<std::string> update_single(const std::string& action, const std::string& category,
                                          const std::string& section, const std::string& content,
                                          const std::string& old_content) {
  if (action == "add") {
    if (section.empty()) co_return "Error: 'section' is required for 'add' on unique categories.";
    if (content.empty()) co_return "Error: No content provided.";
    co_return co_await edit_single_text(SingleEdit::Append, category, section, content, old_content, content);
  }
  if (action == "edit") {
    if (!old_content.empty() && !content.empty()) {
      co_return co_await edit_single_text(SingleEdit::Replace, category, section, content, old_content, content);
    }
    // An edit that names a section and new content but no old text has nothing to replace, so it
    // appends just as add does.
    if (old_content.empty() && !section.empty() && !content.empty()) {
      co_return co_await edit_single_text(SingleEdit::Append, category, section, content, old_content, content);
    }
    if (!old_content.empty() && !section.empty()) {
      co_return co_await edit_single_text(SingleEdit::Append, category, section, old_content, old_content, content);
    }
    // Content and section are both empty by now, so an edit with only the old text removes it.
    if (!old_content.empty()) {
      co_return co_await edit_single_text(SingleEdit::Remove, category, section, content, old_content, content);
    }
    co_return "Error: For 'edit' provide old_content + content.";
  }
  if (old_content.empty()) co_return "Error: 'old_content' is required for 'delete' on unique categories.";
  co_return co_await edit_single_text(SingleEdit::Remove, category, section, content, old_content, content);
}

// The item counterpart of the check in edit_single_text: it passes the success text through, or
// throws so that the caller's follow-up steps are skipped.
std::string checked_write(const MemoryWrite& w, std::string done) {
  if (auto refused = unstored(w, "Error updating memory: ")) throw Unstored(*refused);
  return done;
}

// Takes no category lock, as each call adds, updates or deletes a single row instead of rewriting
// a shared text.
net::awaitable<std::string> update_items(const std::string& action, const std::string& category,
                                         const std::string& key, const std::string& content,
                                         const std::string& memory_id) {
  if (action == "add") {
    if (key.empty()) co_return "Error: 'key' (or 'section') is required for 'add' on multi categories.";
    if (content.empty()) co_return "Error: No content provided.";
    const auto w = co_await memory_store().add_memory_item(key, content, category);
    co_return checked_write(w, "\xE2\x9C\x85 Memory added to `" + category + "`: key='" + key + "'");
  }
  if (action == "edit") {
    if (memory_id.empty()) co_return "Error: 'memory_id' is required for 'edit' on multi categories.";
    if (content.empty()) co_return "Error: No content provided.";
    // An absent key is passed as no value and not as an empty string, so the store can tell "no
    // new key given" from a key.
    std::optional<std::string> new_key;
    if (!key.empty()) new_key = key;
    const auto w = co_await memory_store().update_memory_item(memory_id, content, new_key);
    co_return checked_write(w, "\xE2\x9C\x85 Memory item " + memory_id + " updated in `" + category + "`.");
  }
  if (memory_id.empty()) co_return "Error: 'memory_id' is required for 'delete' on multi categories.";
  const auto w = co_await memory_store().delete_memory_item(memory_id);
  co_return checked_write(w, "\xE2\x9C\x85 Memory item " + memory_id + " deleted from `" + category + "`.");
}

net::awaitable<std::string> update_memory_body(const json::object& args) {
  std::string action = string_arg(args, "action");
  if (action.empty()) action = "add";
  const std::string category = memory_category_arg(args);
  const std::string section = string_arg(args, "section");
  const std::string content = string_arg(args, "content");
  const std::string old_content = string_arg(args, "old_content");
  const std::string memory_id = string_arg(args, "memory_id");
  std::string key = string_arg(args, "key");
  // The section title stands in for the key, so a call with only a section still works on the item
  // categories.
  if (key.empty()) key = section;

  // Leaves before the shared steps below: the fact path does its own connection check, and
  // change_fact sends its own memory_updated message.
  if (category == "my_human") co_return co_await update_human_facts(action, content, old_content, section);
  if (!readable_category(category)) co_return invalid_category(category);
  if (action != "add" && action != "edit" && action != "delete") {
    co_return "Error: Invalid action '" + action + "'. Valid: add, edit, delete";
  }
  if (category == "contacts") co_return co_await update_contact_memory(action, args);
  if (!memory_connected()) co_return std::string(kCloudNotConnected);

  std::string result;
  if (is_unique_memory_category(category)) {
    result = co_await update_single(action, category, section, content, old_content);
  } else {
    result = co_await update_items(action, category, key, content, memory_id);
  }
  // A signed-out or refused write has left by exception before this line, so it reaches neither
  // the windows nor the index.
  ws_manager().broadcast({{"type", "memory_updated"}, {"category", category}});
  try {
    // Runs after the write so that it indexes the new content. A failure is ignored because the
    // memory itself is already stored.
    co_await memory::index_memory_category(category);
  } catch (const std::exception&) {
  }
  co_return result;
}

// Unstored has to be caught before std::exception, its base. Its text already carries the right
// prefix or is the not-connected text; the general branch would add "Error updating memory: " a
// second time.
net::awaitable<std::string> update_memory(ToolContext&, const json::object& args) {
  std::string error;
  std::string unstored_text;
  try {
    co_return co_await update_memory_body(args);
  } catch (const Unstored& e) {
    unstored_text = e.what();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!unstored_text.empty()) co_return unstored_text;
  co_return "Error updating memory: " + error;
}

// ---- read_memory ----

net::awaitable<std::string> read_contacts() {
  auto client = available_cloud_client();
  if (!client) co_return "Halvo not connected.";
  const auto org = co_await client->get_org_id();
  if (!org || org->empty()) co_return "No organization found.";
  const auto rows = co_await client->contacts_list(*org, kContactsShown);
  if (rows.empty()) co_return "No contacts found.";
  co_return "\xF0\x9F\x93\x82 **CONTACTS** (" + std::to_string(rows.size()) + " entries):\n\n" +
      rows_json(rows);
}

std::string upper(const std::string& s) {
  std::string out = s;
  // The cast to unsigned char is required: toupper is undefined for negative values, which a plain
  // char can hold.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

net::awaitable<std::string> read_memory_body(const std::string& category) {
  const std::string folder = "\xF0\x9F\x93\x82 **";  // 📂
  if (category == "my_human") {
    const auto facts = memory::human_facts(co_await memory_store().get_unique_memory("my_human"));
    if (facts.empty()) co_return folder + "MY_HUMAN** (empty \xE2\x80\x94 I don't know my human yet)";
    std::string out = folder + "MY_HUMAN** (" + std::to_string(facts.size()) + " facts):\n";
    // These numbers are the ones remember_human expects in its line argument, so both must count
    // from 1 over the same human_facts list.
    for (std::size_t i = 0; i < facts.size(); ++i) {
      out += "\n" + std::to_string(i + 1) + ". " + facts[i];
    }
    co_return out;
  }
  if (category == "contacts") co_return co_await read_contacts();
  if (is_unique_memory_category(category)) {
    const std::string text = co_await memory_store().get_unique_memory(category);
    if (text.empty()) co_return "Memory `" + category + "` is empty.";
    const std::size_t length = utils::utf8_length(text);
    // A text of 3200 characters is announced with its full length of 3200 and shown up to 3000;
    // one of exactly 3000 is shown whole.
    if (length > kSingleTextShown) {
      co_return folder + upper(category) + "** (" + std::to_string(length) + " chars, truncated):\n\n" +
          std::string(utils::utf8_prefix(text, kSingleTextShown)) + "\n\n... [truncated]";
    }
    co_return folder + upper(category) + "**:\n\n" + text;
  }
  const auto items = co_await memory_store().list_memory_items(category);
  if (items.empty()) co_return "Memory `" + category + "` is empty (no items).";
  std::string out = folder + upper(category) + "** (" + std::to_string(items.size()) + " items):\n";
  for (const auto& item : items) {
    std::string preview = item.value;
    if (utils::utf8_length(preview) > kItemPreview) {
      preview = std::string(utils::utf8_prefix(preview, kItemPreview)) + "...";
    }
    // The id in brackets is what update_memory takes as memory_id to edit or delete the item. A
    // missing id or key is shown as "?".
    out += "\n- **[" + (item.id.empty() ? std::string("?") : item.id) + "]** " +
           (item.key.empty() ? std::string("?") : item.key) + ": " + preview;
  }
  co_return out;
}

net::awaitable<std::string> read_memory(ToolContext&, const json::object& args) {
  const std::string category = memory_category_arg(args);
  if (!readable_category(category)) co_return invalid_category(category);
  std::string error;
  try {
    co_return co_await read_memory_body(category);
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_return "Error reading memory: " + error;
}

// ---- update_soul ----

std::string soul_with_section(const std::string& soul, const std::string& section,
                              const std::string& content, bool& created) {
  // The section is found by searching for this text in the soul, so the title has to be given as
  // it is written there.
  const std::string marker = "## " + section;
  const auto at = soul.find(marker);
  created = at == std::string::npos;
  if (created) {
    return std::string(halvo::text::trim_end(soul)) + "\n\n" + marker + "\n\n" + content + "\n";
  }
  const auto line_end = soul.find('\n', at);
  // The heading ends the soul without a newline, so there is no rest to keep apart and the content
  // simply goes after it.
  if (line_end == std::string::npos) return soul + "\n\n" + content;
  // The new content goes directly under the heading, ahead of what the section already held. With
  // "## A", newline, "old" and the content "new", the result is "## A", a blank line, "new", then
  // "old" on the next line.
  return soul.substr(0, line_end) + "\n\n" + content + soul.substr(line_end);
}

net::awaitable<std::string> update_soul_body(const json::object& args) {
  std::string action = string_arg(args, "action");
  if (action.empty()) action = "add";
  const std::string section = string_arg(args, "section");
  const std::string content = string_arg(args, "content");
  const std::string old_content = string_arg(args, "old_content");
  // Content is required for all three actions, so this tool cannot empty the soul or delete a
  // passage by sending nothing.
  if (content.empty()) co_return "Error: content is required";
  if (action != "add" && action != "edit" && action != "replace") {
    co_return "Error: Unknown action '" + action + "'. Use 'add', 'edit', or 'replace'.";
  }
  if (action == "add" && section.empty()) co_return "Error: 'section' is required for 'add' action.";
  if (action == "edit" && old_content.empty()) co_return "Error: 'old_content' is required for 'edit' action.";
  if (!memory_connected()) co_return std::string(kCloudNotConnected);

  // The arguments are checked before this point, so a malformed call neither waits for the lock
  // nor reads the soul.
  auto guard = co_await utils::scoped_lock(memory_category_lock("soul"));
  const std::string soul = co_await memory_store().get_unique_memory("soul");
  std::string next;
  std::string result;
  if (action == "replace") {
    next = content;
    result = "Soul replaced entirely.";
  } else if (action == "add") {
    bool created = false;
    next = soul_with_section(soul, section, content, created);
    result = created ? "Created new section '" + section + "'." : "Added to section '" + section + "'.";
  } else {
    auto edited = memory_with_replaced(soul, old_content, content);
    // Returns before the write, leaving the stored soul as it was; the guard releases the lock on
    // the way out.
    if (!edited) co_return "Error: old_content not found in soul.";
    next = std::move(*edited);
    result = "Soul updated.";
  }
  const auto w = co_await memory_store().set_unique_memory("soul", std::move(next));
  if (auto refused = unstored(w, "Error updating soul: ")) co_return *refused;
  ws_manager().broadcast({{"type", "soul_updated"}});
  co_return "\xE2\x9C\x85 " + result;
}

net::awaitable<std::string> update_soul(ToolContext&, const json::object& args) {
  std::string error;
  try {
    co_return co_await update_soul_body(args);
  } catch (const std::exception& e) {
    error = e.what();
  }
  co_return "Error updating soul: " + error;
}

}  // namespace

// Sits outside the unnamed namespace because the header declares it for callers in other files.
net::awaitable<std::string> handle_remember_human(ToolContext&, const json::object& args) {
  co_return co_await remember_body(args);
}

// Starts from the self-management map and adds to it. Assigning through the index replaces an
// entry of the same name, so a clash would be settled in favour of the tools listed here.
HandlerMap memory_handlers() {
  HandlerMap h = self_management_handlers();
  h["remember_human"] = {handle_remember_human};
  h["read_memory"] = {read_memory};
  h["update_memory"] = {update_memory};
  h["update_soul"] = {update_soul};
  return h;
}

}  // namespace vexo::tools::families
