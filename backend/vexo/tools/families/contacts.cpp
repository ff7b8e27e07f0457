// The user's contacts in the cloud.
#include <string>

#include "text/text.h"
#include "vexo/llm/cloud_db_client.h"
#include "vexo/tools/cloud_tools.h"
#include "vexo/tools/families.h"

namespace vexo::tools::families {

namespace json = boost::json;

namespace {

// The fields of a contact, as contacts_create and contacts_update take them.
const std::string kContactFields =
    R"J("first_name":{"type":"string","description":"First name"},
        "last_name":{"type":"string","description":"Last name"},
        "email":{"type":"string","description":"E-mail address"},
        "phone":{"type":"string","description":"Phone number"},
        "enterprise":{"type":"string","description":"Company"},
        "job_title":{"type":"string","description":"Job title"},
        "contact_type":{"type":"string","description":"Kind of contact"},
        "linkedin":{"type":"string","description":"LinkedIn address"},
        "website":{"type":"string","description":"Web site"},
        "address":{"type":"string","description":"Postal address"},
        "notes":{"type":"string","description":"Notes"},
        "description":{"type":"string","description":"Description"},
        "relation_with_me":{"type":"string","description":"How the user knows this person"})J";
// kContactFields carries no outer braces so that both schemas can share it: this one only wraps
// it, and the update schema puts contact_id in front. These strings must stay below
// kContactFields, because globals of one file are initialized in the order they are written.
const std::string kCreateProperties = "{" + kContactFields + "}";
const std::string kUpdateProperties =
    R"J({"contact_id":{"type":"string","description":"The contact id"},)J" + kContactFields + "}";

// This table copies text out of kCreateProperties and kUpdateProperties while the program starts,
// so it has to be defined after them; moved above, it would read strings that are not yet built.
const std::vector<ToolSpec> kContactsDefinitions = {
    {"contacts_list", "Page through the user's contacts, newest first.",
     R"J({"search":{"type":"string","description":"Part of the name, e-mail, company, first or last name"},
        "contact_type":{"type":"string","description":"Kind of contact"},
        "limit":{"type":"integer","description":"Contacts per page (default 20, at most 100)"},
        "offset":{"type":"integer","description":"Contacts to skip (default 0)"}})J"},
    {"contacts_search",
     "Find contacts by any of name, e-mail, company or phone (combined with OR), for instance "
     "before creating one.",
     R"J({"name":{"type":"string","description":"Matches the first, last and full name"},
        "email":{"type":"string","description":"E-mail address"},
        "enterprise":{"type":"string","description":"Company"},
        "phone":{"type":"string","description":"Phone number"},
        "limit":{"type":"integer","description":"Contacts to return (default 10, at most 50)"}})J"},
    {"contacts_get", "One contact with all its fields.",
     R"J({"contact_id":{"type":"string","description":"The contact id"}})J", "contact_id"},
    {"contacts_create", "Create a contact.", kCreateProperties},
    {"contacts_update", "Change the given fields of a contact.", kUpdateProperties, "contact_id"},
    {"contacts_delete", "Delete a contact.",
     R"J({"contact_id":{"type":"string","description":"The contact id"}})J", "contact_id"},
};

}  // namespace

namespace {

using Client = llm::CloudDbClient;
using Args = json::object;

// The fields a contact tool writes; linkedin is the column linkedIn.
constexpr const char* kWrittenContactFields[] = {
    "first_name", "last_name", "email",   "phone", "enterprise", "job_title",       "contact_type",
    "linkedin",   "website",   "address", "notes", "description", "relation_with_me"};

// The given fields that hold a value (null ones dropped), under their column names.
json::object contact_columns(const Args& args) {
  // The loop runs over the fixed key list, not over args, so contact_id and unknown arguments
  // never end up in the row. Empty text is kept: {"email":"","phone":null,"foo":1} gives just
  // {"email":""}.
  json::object out;
  for (const char* key : kWrittenContactFields) {
    const auto* v = args.if_contains(key);
    if (!v || v->is_null()) continue;
    // The value keeps its JSON type; no conversion to text happens here.
    out[std::string_view(key) == "linkedin" ? "linkedIn" : key] = *v;
  }
  return out;
}

// A missing key, a null and a value of another type such as 42 all read as empty text, so callers
// test for empty only and nothing throws.
std::string given_text(const Args& args, const char* key) {
  const auto* v = args.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Trimming removes the joining space when a part is absent: "Ana" alone gives "Ana", and no part
// at all gives empty text, which callers take as no name to write.
std::string full_name(const Args& args) {
  return halvo::text::trimmed(given_text(args, "first_name") + " " + given_text(args, "last_name"));
}

// Empty text counts as no filter, so {"search":""} lists the same contacts as leaving search out.
std::optional<std::string> text_or_none(const Args& args, const char* key) {
  std::string v = given_text(args, key);
  if (v.empty()) return std::nullopt;
  return v;
}

net::awaitable<std::string> contact_list(Client& client, const std::string& org, const Args& args) {
  const int limit = static_cast<int>(int_arg(args, "limit", 20));
  // 0LL matches the type int_arg returns, which std::max needs to deduce one type. An offset of -5
  // becomes 0.
  const int offset = static_cast<int>(std::max(0LL, int_arg(args, "offset", 0)));
  co_return rows_json(co_await client.contacts_list(org, limit, offset, text_or_none(args, "search"),
                                                    text_or_none(args, "contact_type")));
}

// Both the check before a search and the search itself build their criteria here, so they cannot
// disagree on what counts as given.
llm::ContactCriteria criteria_of(const Args& args) {
  llm::ContactCriteria c;
  c.name = text_or_none(args, "name");
  c.email = text_or_none(args, "email");
  c.enterprise = text_or_none(args, "enterprise");
  c.phone = text_or_none(args, "phone");
  return c;
}

// A returned text is the refusal and nullopt means the arguments will do. A limit is no criterion:
// {"limit":5} is refused, and so is {"name":""}.
std::optional<std::string> needs_a_criterion(const Args& args) {
  const auto c = criteria_of(args);
  if (c.name || c.email || c.enterprise || c.phone) return std::nullopt;
  return std::string("Provide at least one search criterion: name, email, enterprise, or phone.");
}

net::awaitable<std::string> contact_search(Client& client, const std::string& org, const Args& args) {
  const int limit = static_cast<int>(int_arg(args, "limit", 10));
  const auto rows = co_await client.contacts_search(org, criteria_of(args), limit);
  // No match gives a sentence instead of an empty list; contact_list has no such case and passes
  // its rows on as they are.
  if (rows.empty()) co_return "No matching contacts found.";
  co_return rows_json(rows);
}

// The organization stays unnamed as the lookup goes by id alone; the parameter is there so that
// all six handlers share one signature.
net::awaitable<std::string> contact_get(Client& client, const std::string&, const Args& args) {
  co_return rows_json(co_await client.contacts_get(given_text(args, "contact_id")));
}

net::awaitable<std::string> contact_create(Client& client, const std::string& org, const Args& args) {
  json::object fields = contact_columns(args);
  // The full name is a column of its own that the tool's schema does not offer, so it is derived
  // here: "Ana" and "Ruiz" store "Ana Ruiz". With only an email given, no name is sent at all.
  if (const std::string name = full_name(args); !name.empty()) fields["name"] = name;
  co_return rows_json(co_await client.contacts_create(org, std::move(fields)));
}

// Uses the same filter as the update itself, so a call whose fields are all null or unknown is
// refused: {"contact_id":"c1","notes":null} has nothing to write. The id is tested first, so its
// message wins when both are missing.
std::optional<std::string> needs_id_and_a_field(const Args& args) {
  if (given_text(args, "contact_id").empty()) return std::string("Missing required parameter: contact_id");
  if (contact_columns(args).empty()) return std::string("Nothing to update \xE2\x80\x94 provide at least one field.");
  return std::nullopt;
}

net::awaitable<std::string> contact_update(Client& client, const std::string&, const Args& args) {
  json::object fields = contact_columns(args);
  if (fields.contains("first_name") || fields.contains("last_name")) {
    if (const std::string name = full_name(args); !name.empty()) fields["name"] = name;
  }
  // The id travels apart from the fields, since contact_columns never includes it.
  co_return rows_json(co_await client.contacts_update(given_text(args, "contact_id"), std::move(fields)));
}

net::awaitable<std::string> contact_delete(Client& client, const std::string&, const Args& args) {
  co_return rows_json(co_await client.contacts_delete(given_text(args, "contact_id")));
}

}  // namespace

// Each entry gives cloud_tool its texts, an optional argument check and the handler. The check
// holds the rules that the handler relies on, such as a contact_id that is not empty, so a new
// handler needs its own check here.
Family contacts() {
  const auto need_id = require_texts({"contact_id"}, "Missing required parameter: contact_id");
  HandlerMap h;
  // The handlers that pass the organization to the client (list, search and create) are registered
  // with kNoHalvoOrganization; the three that work by contact id have an empty text in that place.
  h["contacts_list"] = {cloud_tool({kNoHalvoOrganization, "Error listing contacts", {}, contact_list})};
  h["contacts_search"] = {
      cloud_tool({kNoHalvoOrganization, "Error searching contacts", needs_a_criterion, contact_search})};
  h["contacts_get"] = {cloud_tool({"", "Error getting contact", need_id, contact_get})};
  h["contacts_create"] = {cloud_tool({kNoHalvoOrganization, "Error creating contact", {}, contact_create})};
  h["contacts_update"] = {cloud_tool({"", "Error updating contact", needs_id_and_a_field, contact_update})};
  h["contacts_delete"] = {cloud_tool({"", "Error deleting contact", need_id, contact_delete})};
  // The family keeps a pointer to the definitions, which works because the table lives as long as
  // the program.
  return Family{"contacts", &kContactsDefinitions, std::move(h)};
}

}  // namespace vexo::tools::families
