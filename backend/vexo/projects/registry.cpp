/*
 * Reads and writes project rows through short database sessions and treats their metadata text as
 * a JSON object. The two writers open a transaction, read the row by name, change the document in
 * memory, write the whole text back and commit; an exit before the commit has written nothing. The
 * readers take a row and parse its document on each call, so no parsed state is kept between
 * calls. Unreadable metadata counts as an empty object throughout, and the next write of a section
 * then replaces the old text.
 */
#include "vexo/projects/registry.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <spdlog/spdlog.h>

#include "vexo/database/db.h"
#include "vexo/database/settings_db.h"

namespace vexo::projects {

namespace json = boost::json;
using database::Session;

namespace {

// The column order is a contract with read_row, which fetches by position 0 to 7; a column added
// or moved here must be moved there too.
constexpr std::string_view kSelect =
    "SELECT id, name, directory_path, description, project_type, infra_metadata, created_at, "
    "updated_at FROM project WHERE name = ?";

// Works on the caller's session, so the writers see the row inside their own transaction,
// including changes they have not committed yet.
std::optional<Project> read_row(Session& session, std::string_view name) {
  auto st = session.prepare(kSelect);
  st.bind(1, name);
  if (!st.step()) return std::nullopt;
  Project p;
  p.id = st.column_int(0);
  p.name = st.column_text(1);
  p.directory_path = st.column_text(2);
  p.description = st.column_text(3);
  p.project_type = st.column_text(4);
  p.infra_metadata = st.column_text(5);
  p.created_at = st.column_time(6);
  p.updated_at = st.column_time(7);
  return p;
}

// Takes the result of if_contains directly: a null pointer (no such key) and a value that is not
// an array both give an empty list. Entries that are not strings are dropped, so ["a",3] reads as
// just "a".
std::vector<std::string> text_list(const json::value* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& item : v->as_array()) {
    if (item.is_string()) out.emplace_back(item.as_string());
  }
  return out;
}

// The text of a string member of an object section; empty otherwise.
std::string field(const json::object& doc, std::string_view section, std::string_view key) {
  const auto* s = doc.if_contains(section);
  if (s == nullptr || !s->is_object()) return {};
  const auto* v = s->as_object().if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->as_string());
}

}  // namespace

// Uses the error_code form of parse, so malformed text is reported through `ec` instead of an
// exception and ends as an empty object.
json::object _parse_metadata(std::string_view text) {
  if (text.empty()) return {};
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return {};
  return std::move(v.as_object());
}

std::optional<Project> get_project(std::string_view name) {
  Session session = database::get_session();
  return read_row(session, name);
}

Project get_or_create_project(std::string_view name, std::string_view directory_path,
                              std::string_view project_type,
                              const std::optional<std::vector<std::string>>& collections,
                              std::string_view description) {
  // An empty list counts as no list, so a call cannot clear stored collections by passing one.
  const bool has_collections = collections && !collections->empty();
  // The transaction starts before the read, since the choice between update and insert, and the
  // values written, depend on what that read finds.
  Session session = database::engine().begin();
  if (auto row = read_row(session, name)) {
    bool changed = false;
    // Copies a given value into the row in memory and notes the change; `changed` alone decides
    // later whether anything is written.
    auto take = [&](std::string& stored, std::string_view given) {
      if (!given.empty() && stored != given) {
        stored = std::string(given);
        changed = true;
      }
    };
    take(row->directory_path, directory_path);
    take(row->project_type, project_type);
    take(row->description, description);
    if (has_collections) {
      json::object doc = _parse_metadata(row->infra_metadata);
      // The comparison depends on order: stored ["a","b"] against given {"b","a"} is a change.
      // Only the `collections` key is replaced, so the other sections go back as they were read.
      if (text_list(doc.if_contains("collections")) != *collections) {
        json::array list;
        for (const auto& c : *collections) list.emplace_back(c);
        doc["collections"] = std::move(list);
        row->infra_metadata = json::serialize(doc);
        changed = true;
      }
    }
    // Leaving here skips the UPDATE, which is what keeps `updated_at` still when a caller repeats
    // known values.
    if (!changed) return *row;
    auto st = session.prepare(
        "UPDATE project SET directory_path = ?, description = ?, project_type = ?, "
        "infra_metadata = ?, updated_at = ? WHERE id = ?");
    st.bind(1, row->directory_path)
        .bind(2, row->description)
        .bind(3, row->project_type)
        .bind(4, row->infra_metadata)
        .bind(5, database::utc_now())
        .bind(6, row->id);
    st.run();
  } else {
    // Without collections the document stays an empty text, which _parse_metadata reads as an
    // empty object.
    std::string doc;
    if (has_collections) {
      json::array list;
      for (const auto& c : *collections) list.emplace_back(c);
      doc = json::serialize(json::object{{"collections", std::move(list)}});
    }
    // One clock reading serves both columns, so a new row starts with equal times.
    const auto now = database::utc_now();
    auto st = session.prepare(
        "INSERT INTO project (name, directory_path, description, project_type, infra_metadata, "
        "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
    // An empty view may carry no data, which would bind as NULL.
    st.bind(1, std::string(name))
        .bind(2, std::string(directory_path))
        .bind(3, std::string(description))
        .bind(4, std::string(project_type))
        .bind(5, doc)
        .bind(6, now)
        .bind(7, now);
    st.run();
    spdlog::info("Created project '{}' in DB", name);
  }
  // Reads the row again before the commit, because the new id and the new `updated_at` exist only
  // in the table at this point. The name is not changed by either branch, so the lookup finds the
  // row just written.
  auto stored = read_row(session, name);
  session.commit();
  return *stored;
}

void update_project_metadata(std::string_view name, std::string_view section,
                             const json::object& data) {
  Session session = database::engine().begin();
  auto row = read_row(session, name);
  if (!row) {
    spdlog::warn("update_project_metadata: project '{}' not found", name);
    return;
  }
  json::object doc = _parse_metadata(row->infra_metadata);
  // `current` points into `doc`. Adding a key to `doc` itself before the merge could move its
  // members and leave the pointer dangling; the loop adds keys only to the inner object.
  json::value* current = doc.if_contains(section);
  if (current != nullptr && current->is_object()) {
    // Values are replaced whole, not merged further: {"a":{"x":1}} with data {"a":{"y":2}} becomes
    // {"a":{"y":2}}. Keys absent from `data` stay.
    for (const auto& [k, v] : data) current->as_object()[k] = v;
  } else {
    doc[section] = data;
  }
  auto st = session.prepare("UPDATE project SET infra_metadata = ?, updated_at = ? WHERE id = ?");
  // Nothing is compared first, so `updated_at` moves even when `data` equals what is stored.
  st.bind(1, json::serialize(doc)).bind(2, database::utc_now()).bind(3, row->id);
  st.run();
  session.commit();
}

json::object get_project_metadata(std::string_view name) {
  auto row = get_project(name);
  if (!row) return {};
  return _parse_metadata(row->infra_metadata);
}

// Collects the block line by line and joins it at the end. The heading and the path line appear
// for any existing row, the path line even with an empty path; the type, Vercel, database, GitHub
// and collections lines appear only when their values are present.
std::string format_project_context(std::string_view name) {
  auto row = get_project(name);
  if (!row) return {};
  const json::object doc = _parse_metadata(row->infra_metadata);
  std::vector<std::string> lines;
  lines.push_back("## 🌐 Projet Actif: " + row->name);
  lines.push_back("Chemin: " + row->directory_path);
  if (!row->project_type.empty()) lines.push_back("Type: " + row->project_type);
  if (auto url = field(doc, "vercel", "lastDeployUrl"); !url.empty()) {
    // The state is shown only beside a URL; a state stored without one gives no line.
    auto state = field(doc, "vercel", "lastDeployState");
    lines.push_back("Vercel: " + url + (state.empty() ? "" : " (" + state + ")"));
  }
  if (auto neon = field(doc, "neon", "projectName"); !neon.empty())
    lines.push_back("Database: Neon (" + neon + ")");
  if (auto gh = field(doc, "github", "url"); !gh.empty()) lines.push_back("GitHub: " + gh);
  if (auto cols = text_list(doc.if_contains("collections")); !cols.empty()) {
    std::string joined;
    for (const auto& c : cols) joined += (joined.empty() ? "" : ", ") + c;
    lines.push_back("Collections: " + joined);
  }
  // An empty entry becomes the blank line between the project facts and the instructions.
  lines.emplace_back();
  lines.emplace_back(
      "YOU ARE CURRENTLY WORKING IN THIS PROJECT. When the user says \"the site\", \"the "
      "project\", \"this project\", \"change the title\", etc. — they mean THIS project.");
  lines.emplace_back(
      "You have FULL access to the project code via tools: `read_file`, `write_file`, "
      "`edit_file`, `multi_edit_file`, `list_directory`, `grep`.");
  if (!row->directory_path.empty())
    lines.push_back("All file paths are relative to: " + row->directory_path);
  lines.push_back("Always use `project_name=\"" + row->name + "\"` for project tools like `open_website`.");
  lines.push_back("Do NOT ask \"which project?\" — the answer is always `" + row->name + "`.");
  std::string out;
  // The newline goes before each line except the first, so the block ends without one.
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace vexo::projects
