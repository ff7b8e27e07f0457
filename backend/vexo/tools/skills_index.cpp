/*
 * Turns skill rows from the cloud into the two forms the program hands on: a Markdown list for the
 * system prompt and a JSON summary for the skill routes. Rows are treated as loosely typed, so a
 * member that is missing or of the wrong type becomes a default and does not throw. Both forms
 * pass their tags through normalize_tags, which keeps them the same everywhere. Only
 * get_skills_index reaches the cloud; the rest are plain functions of their arguments and keep no
 * state.
 */
#include "vexo/tools/skills_index.h"

#include <boost/json/serialize.hpp>
#include <spdlog/spdlog.h>

#include "vexo/llm/cloud_db_client.h"

namespace vexo::tools {

namespace json = boost::json;

namespace {

// A string gives its bare characters, without the quotes that serializing would add; the number 3
// gives "3".
std::string text_of(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  return json::serialize(v);
}

// A member that is missing and one that is not a string look the same to the caller: both are
// empty.
std::string field(const json::object& row, const char* key) {
  const auto* v = row.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

std::vector<std::string> normalize_tags(const json::value& tags) {
  std::vector<std::string> out;
  if (!tags.is_array()) {
    // Null and false mean no tags. Other scalars count as a tag, so true becomes "true" and 0
    // becomes "0".
    if (tags.is_null() || (tags.is_bool() && !tags.get_bool())) return out;
    const std::string t = text_of(tags);
    if (!t.empty()) out.push_back(t);
    return out;
  }
  for (const auto& tag : tags.get_array()) {
    if (const auto* obj = tag.if_object()) {
      std::string t = field(*obj, "name");
      // `tag` is tried when `name` is missing, empty or not a string. With neither, the object's
      // JSON stands in, so {"other":1} is still visible as a tag.
      if (t.empty()) t = field(*obj, "tag");
      out.push_back(t.empty() ? text_of(tag) : t);
    } else {
      out.push_back(text_of(tag));
    }
  }
  return out;
}

std::string format_skills_index(const json::array& rows) {
  std::string lines;
  for (const auto& row : rows) {
    const auto* r = row.if_object();
    if (!r) continue;
    const std::string id = field(*r, "skill_id");
    std::string title = field(*r, "title");
    // A skill without a title is listed under its id, so its line is never blank after the colon.
    if (title.empty()) title = id;
    const json::value* tags_value = r->if_contains("tags");
    const auto tags = tags_value ? normalize_tags(*tags_value) : std::vector<std::string>{};
    std::string tag_part;
    if (!tags.empty()) {
      tag_part = " [";
      for (std::size_t i = 0; i < tags.size(); ++i) tag_part += (i ? ", " : "") + tags[i];
      tag_part += "]";
    }
    // The break goes before each line but the first, so the text ends without a newline.
    if (!lines.empty()) lines += "\n";
    lines += "- **" + id + "**: " + title + tag_part;
  }
  // Tested on the lines, not on `rows`: an array holding only non-objects must not give a heading
  // with nothing under it.
  if (lines.empty()) return "";
  return "### Mes Compétences Apprises (utilise `search_skills(query)` pour les détails)\n" + lines;
}

json::object skill_summary(const json::object& row) {
  // A missing member becomes JSON null, so icon and favicon_url are present in every summary.
  const auto member = [&](const char* key) -> json::value {
    const auto* v = row.if_contains(key);
    return v ? *v : json::value(nullptr);
  };
  json::array tags;
  for (auto& t : normalize_tags(member("tags"))) tags.emplace_back(t);
  std::string category = field(row, "category");
  if (category.empty()) category = "other";
  const json::value used = member("times_used");
  const json::value shared = member("public");
  return json::object{{"skill_id", field(row, "skill_id")},
                      {"title", field(row, "title")},
                      {"problem", field(row, "problem")},
                      {"solution", field(row, "solution")},
                      {"tags", std::move(tags)},
                      {"category", category},
                      {"icon", member("icon")},
                      {"favicon_url", member("favicon_url")},
                      {"times_used", used.is_int64() ? used.as_int64() : 0},
                      {"public", shared.is_bool() && shared.as_bool()},
                      {"created_at", field(row, "created_at")},
                      {"updated_at", field(row, "updated_at")}};
}

boost::asio::awaitable<std::string> get_skills_index() {
  json::array rows;
  try {
    auto client = llm::cloud_db_client();
    if (!client || !client->is_available()) co_return "";
    rows = co_await client->skills_list();
  } catch (const std::exception& e) {
    // The index is an optional part of the prompt, so a failure is logged at debug level and
    // answered like an empty list.
    spdlog::debug("Skills index unavailable: {}", e.what());
    co_return "";
  }
  co_return format_skills_index(rows);
}

}  // namespace vexo::tools
