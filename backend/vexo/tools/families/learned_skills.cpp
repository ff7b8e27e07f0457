// The library of skills the assistant learned: save, search, list, delete, favicon.
#include <regex>

#include <spdlog/spdlog.h>

#include "net/log_text.h"
#include "text/text.h"
#include "vexo/agent/py_json.h"
#include "vexo/hub/connection_manager.h"
#include "vexo/llm/cloud_db_client.h"
#include "vexo/tools/cloud_tools.h"
#include "vexo/tools/families.h"
#include "vexo/tools/skills_index.h"

namespace vexo::tools::families {

namespace json = boost::json;

namespace {

// Each entry holds a name, a description, the parameters as JSON text and a comma-separated list
// of the required ones. The handlers check their arguments again themselves, so a change to a
// required list needs the same change in the handler. The names must match the keys set in
// learned_skills(), which returns a pointer to this table; it therefore has to stay at namespace
// scope.
const std::vector<ToolSpec> kLearnedSkillsDefinitions = {
    {"save_skill",
     "Save a reusable skill: a problem you solved and how, so that you can solve it again next "
     "time. An existing skill id is updated.",
     R"J({"skill_id":{"type":"string","description":"Short kebab-case identifier"},
        "title":{"type":"string","description":"Short title"},
        "problem":{"type":"string","description":"The problem solved"},
        "solution":{"type":"string","description":"The solution, with the key commands or steps"},
        "tags":{"type":"array","items":{"type":"string"},"description":"2 to 4 tags"},
        "category":{"type":"string","enum":["debugging","configuration","architecture","performance","deployment","workflow","other"],"description":"Category"},
        "url":{"type":"string","description":"A related web site whose icon becomes the skill's icon"}})J",
     "skill_id,title,problem,solution,tags,category"},
    {"search_skills", "Find learned skills that match a problem.",
     R"J({"query":{"type":"string","description":"Description of the problem"},
        "n_results":{"type":"integer","description":"Skills to return (default 3, at most 10)"}})J",
     "query"},
    {"list_skills", "List all learned skills with their tags and use counts."},
    {"delete_skill", "Delete a learned skill.",
     R"J({"skill_id":{"type":"string","description":"The skill id"}})J", "skill_id"},
    {"set_favicon_to_skill", "Set a skill's icon from a web site's favicon.",
     R"J({"skill_id":{"type":"string","description":"The skill id"},
        "url":{"type":"string","description":"The web site's address"}})J",
     "skill_id,url"},
};

}  // namespace

namespace {

// The public favicon service; only its path and query are the service's contract.
constexpr std::string_view kFaviconServiceBase = "https://www.google.com";

// Trimming here makes an argument of nothing but spaces count as missing in the handlers' empty()
// checks: "  fix-dns " gives "fix-dns" and "   " gives "".
std::string skill_text(const json::object& args, std::string_view key) {
  return halvo::text::trimmed(string_arg(args, key));
}

// A missing member, a null and a value of another type all give an empty string, so a row saved
// with a null icon is answered with "icon": "".
std::string row_member(const json::object& row, std::string_view key) {
  const auto* v = row.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The network location of an address as a URL parser reads it: after "scheme://" up to the
// path, query or fragment; empty when the address has no "//" part.
std::string network_location(const std::string& url) {
  std::string_view rest = url;
  const auto colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(rest[0]))) {
    bool scheme = true;
    for (char c : rest.substr(0, colon)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') scheme = false;
    }
    if (scheme) rest.remove_prefix(colon + 1);
  }
  if (!rest.starts_with("//")) return {};
  rest.remove_prefix(2);
  // With no '/', '?' or '#' left, find_first_of gives npos and substr takes all the rest. The
  // result is copied into a string because the view points into url.
  return std::string(rest.substr(0, rest.find_first_of("/?#")));
}

// The address is filled even when the location is empty, so a caller that needs a real host has to
// test location, as save_skill does.
struct Favicon {
  std::string location;
  std::string address;
};

Favicon favicon_of(std::string url) {
  if (!url.starts_with("http")) url = "https://" + url;
  Favicon f;
  f.location = network_location(url);
  f.address = std::string(kFaviconServiceBase) + "/s2/favicons?domain=" + f.location + "&sz=64";
  return f;
}

// regex_match must cover the whole id, so "fix-dns_2" passes while "Fix", "-fix" and "fix dns"
// fail. The pattern is compiled once, on the first call. Saving is the one place that applies this
// rule; the delete and favicon handlers just look the id up.
bool valid_skill_id(const std::string& id) {
  static const std::regex pattern("[a-z0-9][a-z0-9_-]*");
  return std::regex_match(id, pattern);
}

// Used both when a skill is saved and when rows are read back, so tags in answers have the same
// form whatever form the row holds.
json::array tags_json(const json::value& tags) {
  json::array out;
  for (auto& t : normalize_tags(tags)) out.emplace_back(t);
  return out;
}

// Called once the skill is stored. A failed broadcast is dropped so that it can't turn a finished
// save into an error.
void skill_announce(const json::object& msg) {
  try {
    ws_manager().broadcast(msg);
  } catch (const std::exception&) {
  }
}

// Creates or updates, depending on whether the id already exists. The arguments are checked one by
// one and the first failure is the answer; then come the lookup, the write, the broadcast and the
// JSON answer.
boost::asio::awaitable<std::string> save_skill(ToolContext&, const json::object& args) {
  const std::string skill_id = skill_text(args, "skill_id");
  const std::string title = skill_text(args, "title");
  const std::string problem = skill_text(args, "problem");
  const std::string solution = skill_text(args, "solution");
  const std::string url = skill_text(args, "url");
  const json::value tags = args.contains("tags") ? args.at("tags") : json::value(json::array{});
  std::string category = skill_text(args, "category");
  if (category.empty()) category = "other";
  const std::string icon = skill_text(args, "icon");
  // Stays unset when no url was given or no host could be read from it. The record, the event and
  // the answer then leave favicon_url out instead of carrying a null.
  std::optional<std::string> favicon;
  if (!url.empty()) {
    auto f = favicon_of(url);
    if (!f.location.empty()) favicon = std::move(f.address);
  }

  // These checks come before the client is fetched, so a bad argument gets its own message even
  // when the database is unavailable.
  if (skill_id.empty()) co_return "Error: skill_id is required";
  if (!valid_skill_id(skill_id)) {
    co_return "Error: skill_id must be lowercase alphanumeric with hyphens/underscores";
  }
  if (title.empty()) co_return "Error: title is required";
  if (problem.empty()) co_return "Error: problem is required";
  if (solution.empty()) co_return "Error: solution is required";
  auto client = available_cloud_client();
  if (!client) co_return "Error: Supabase not available. Check HALVO_SUPABASE_URL in settings.";

  const json::array normalised = tags_json(tags);
  // The values are copied in because title, category and the tags are needed again for the event
  // after the record has been moved away. Unlike favicon_url, icon is present in every record, as
  // null when none was given, also on an update.
  json::object record{{"title", title},
                      {"problem", problem},
                      {"solution", solution},
                      {"tags", normalised},
                      {"category", category},
                      {"icon", icon.empty() ? json::value(nullptr) : json::value(icon)}};
  if (favicon) record["favicon_url"] = *favicon;
  // Decides between update and create, and later the word "updated" or "saved". It stands outside
  // the try block, so an error from the lookup leaves the handler as an exception.
  const auto existing = co_await client->skills_get(skill_id);
  std::string refused;
  // A CloudRequestError goes on to the caller, while the text of another runtime_error is kept in
  // refused and becomes the tool's answer. Returning it right after the block keeps the log line
  // and the broadcast for writes that succeeded.
  try {
    if (existing) {
      co_await client->skills_update(skill_id, std::move(record));
    } else {
      // A new row needs its id inside the record; an update gets the id as a separate argument.
      record["skill_id"] = skill_id;
      co_await client->skills_create(std::move(record));
    }
  } catch (const llm::CloudRequestError&) {
    throw;
  } catch (const std::runtime_error& e) {
    refused = e.what();
  }
  if (!refused.empty()) co_return refused;
  const char* action = existing ? "updated" : "saved";
  spdlog::info("Learned skill {}: {}", action, net::log_safe(skill_id));
  // Listeners get the heading data without the problem and solution texts, and the tags exactly as
  // they were stored.
  json::object event{{"type", "skill_learned"},
                     {"skill_id", skill_id},
                     {"title", title},
                     {"category", category},
                     {"tags", normalised}};
  if (favicon) event["favicon_url"] = *favicon;
  skill_announce(event);
  json::object answer{{"status", action}, {"skill_id", skill_id}, {"title", title}};
  if (favicon) answer["favicon_url"] = *favicon;
  co_return spaced_json(answer, true);
}

// Returns full skills, solution included, and counts each one returned as used once more.
boost::asio::awaitable<std::string> search_skills(ToolContext&, const json::object& args) {
  const std::string query = skill_text(args, "query");
  if (query.empty()) co_return "Error: query is required";
  long long n = int_arg(args, "n_results", 3);
  // Zero and negative counts fall back to the default and large ones are capped: 0 gives 3, -4
  // gives 3, 25 gives 10. The cast to int below can therefore lose nothing.
  if (n <= 0) n = 3;
  n = std::min(n, 10LL);
  json::array found;
  std::string error;
  try {
    auto client = llm::cloud_db_client();
    // Without an available client the list stays empty, so the answer is the "No skills found"
    // message and not an error.
    if (client && client->is_available()) found = co_await client->skills_search(query, static_cast<int>(n));
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) {
    spdlog::warn("Skill search failed: {}", net::log_safe(error));
    co_return "Error searching skills: " + error;
  }
  if (found.empty()) {
    co_return spaced_json(json::object{{"message", "No skills found matching your query."}, {"query", query}}, true);
  }
  json::array out;
  for (const auto& v : found) {
    if (!v.is_object()) continue;
    const auto& row = v.as_object();
    const std::string id = row_member(row, "skill_id");
    // The use count is secondary: if raising it fails, the skill is still returned.
    try {
      co_await llm::cloud_db_client()->skills_increment_usage(id);
    } catch (const std::exception&) {
    }
    // The row was read before the increment, hence the + 1 below: a stored 4 is answered as 5, and
    // a missing or non-integer count as 1.
    const auto* used = row.if_contains("times_used");
    std::string category = row_member(row, "category");
    out.push_back(json::object{
        {"skill_id", id},
        {"title", row_member(row, "title")},
        {"problem", row_member(row, "problem")},
        {"solution", row_member(row, "solution")},
        {"tags", tags_json(row.contains("tags") ? row.at("tags") : json::value(nullptr))},
        {"category", category.empty() ? std::string("other") : category},
        {"times_used", (used && used->is_int64() ? used->as_int64() : 0) + 1},
        {"icon", row_member(row, "icon")},
        {"favicon_url", row_member(row, "favicon_url")}});
  }
  co_return indented_json(out, false);
}

// A shorter view than a search gives: it leaves out problem and solution, adds created_at and
// doesn't touch the use counts, so a stored 4 is shown as 4.
boost::asio::awaitable<std::string> list_skills(ToolContext&, const json::object&) {
  json::array rows;
  std::string error;
  try {
    auto client = llm::cloud_db_client();
    // An unavailable client leaves rows empty, which gives the same "No learned skills yet" answer
    // as an empty library.
    if (client && client->is_available()) rows = co_await client->skills_list();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) {
    spdlog::warn("Skill listing failed: {}", net::log_safe(error));
    co_return "Error listing skills: " + error;
  }
  if (rows.empty()) co_return "No learned skills yet. Use save_skill to create one.";
  json::array out;
  for (const auto& v : rows) {
    if (!v.is_object()) continue;
    const auto& row = v.as_object();
    const auto* used = row.if_contains("times_used");
    std::string category = row_member(row, "category");
    out.push_back(json::object{
        {"skill_id", row_member(row, "skill_id")},
        {"title", row_member(row, "title")},
        {"tags", tags_json(row.contains("tags") ? row.at("tags") : json::value(nullptr))},
        {"category", category.empty() ? std::string("other") : category},
        {"times_used", used && used->is_int64() ? used->as_int64() : 0},
        {"created_at", row_member(row, "created_at")}});
  }
  co_return indented_json(out, false);
}

boost::asio::awaitable<std::string> delete_skill(ToolContext&, const json::object& args) {
  const std::string skill_id = skill_text(args, "skill_id");
  if (skill_id.empty()) co_return "Error: skill_id is required";
  auto client = available_cloud_client();
  // Stays empty both when there is no client and when the id is unknown, so both cases are
  // answered with "not found" and nothing is deleted.
  std::optional<json::object> skill;
  if (client) skill = co_await client->skills_get(skill_id);
  if (!skill) co_return "Error: skill '" + skill_id + "' not found";
  co_await client->skills_delete(skill_id);
  spdlog::info("Learned skill deleted: {}", net::log_safe(skill_id));
  co_return spaced_json(json::object{{"status", "deleted"}, {"skill_id", skill_id}}, true);
}

// Changes the icon address of an existing skill. The lookup comes first so that an unknown id gets
// a clear answer and no update is sent.
boost::asio::awaitable<std::string> set_favicon_to_skill(ToolContext&, const json::object& args) {
  const std::string skill_id = skill_text(args, "skill_id");
  const std::string url = skill_text(args, "url");
  if (skill_id.empty()) co_return "Error: skill_id is required";
  if (url.empty()) co_return "Error: url is required";
  auto client = available_cloud_client();
  if (!client) co_return "Error: Supabase not available.";
  const auto skill = co_await client->skills_get(skill_id);
  if (!skill) co_return "Error: skill '" + skill_id + "' not found";
  const std::string favicon = favicon_of(url).address;
  // The patch names one column, in contrast to save_skill, which sends the whole record through
  // the same call.
  json::object patch{{"favicon_url", favicon}};
  co_await client->skills_update(skill_id, std::move(patch));
  spdlog::info("Favicon set for skill {}: {}", net::log_safe(skill_id), net::log_safe(favicon));
  co_return spaced_json(
      json::object{{"status", "updated"}, {"skill_id", skill_id}, {"favicon_url", favicon}}, true);
}

}  // namespace

// "learn_skill" is a second name for save_skill that has no entry in the definitions table. The
// handler map is moved into the Family, while the table is passed by pointer.
Family learned_skills() {
  HandlerMap h;
  h["save_skill"] = {save_skill};
  h["learn_skill"] = {save_skill};
  h["search_skills"] = {search_skills};
  h["list_skills"] = {list_skills};
  h["delete_skill"] = {delete_skill};
  h["set_favicon_to_skill"] = {set_favicon_to_skill};
  return Family{"learned_skills", &kLearnedSkillsDefinitions, std::move(h)};
}

}  // namespace vexo::tools::families
