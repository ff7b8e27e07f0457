/*
 * Stores the items of a project's collections as rows of one table, with an item's own fields as
 * JSON text and its id and times in separate columns. Reads rebuild a single object from both
 * through item_object. Writers keep "id" out of the fields they store, so the column decides it,
 * and each makes its changes in one session that it commits at the end.
 */
#include "vexo/projects/item_store.h"

#include <openssl/rand.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cstdio>
#include <stdexcept>

#include "text/text.h"
#include "vexo/database/db.h"
#include "vexo/database/settings_db.h"

namespace vexo::projects {

namespace json = boost::json;
using database::DbTime;
using database::Session;

namespace {

// row_object reads these columns by position, so their order must match it. Callers append a WHERE
// clause directly, which is why the text ends in a space.
constexpr std::string_view kColumns = "SELECT id, data, created_at, updated_at FROM projectitem ";

// Text that does not parse, or is not an object, counts as no fields, so one such row does not
// make a whole listing fail.
json::object parse_fields(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return {};
  return std::move(v.as_object());
}

std::string stored_form(const json::object& data) {
  return halvo::text::ascii_escaped(json::serialize(data));
}

json::object row_object(database::Statement& st) {
  return item_object(st.column_text(0), parse_fields(st.column_text(1)), st.column_time(2),
                     st.column_time(3));
}

// The row of `id` in that project and collection: its fields and creation time.
struct Row {
  json::object data;
  DbTime created_at;
};
// Uses the caller's session, so update_item reads and writes the row within the same transaction.
std::optional<Row> find(Session& session, std::string_view project, std::string_view collection,
                        std::string_view id) {
  auto st = session.prepare(
      "SELECT data, created_at FROM projectitem WHERE id = ? AND project_name = ? AND "
      "collection = ?");
  st.bind(1, id).bind(2, project).bind(3, collection);
  if (!st.step()) return std::nullopt;
  return Row{parse_fields(st.column_text(0)), st.column_time(1)};
}

void insert(Session& session, std::string_view id, std::string_view project,
            std::string_view collection, const json::object& data, DbTime now) {
  auto st = session.prepare(
      "INSERT INTO projectitem (id, project_name, collection, data, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?)");
  st.bind(1, id).bind(2, project).bind(3, collection).bind(4, stored_form(data)).bind(5, now).bind(6, now);
  st.run();
}

// A missing, empty or non-string id, such as the number 5, counts as not given, and seed_items
// then generates one.
std::optional<std::string> given_id(const json::value* v) {
  if (v == nullptr || !v->is_string() || v->as_string().empty()) return std::nullopt;
  return std::string(v->as_string());
}

}  // namespace

// The id is the time in milliseconds as hex, followed by four random bytes as eight hex digits:
// 1000 ms with the bytes 0a ff 00 01 gives 3e80aff0001. The random part tells apart ids made from
// the same time, as in seed_items.
std::string generate_item_id(DbTime now) {
  unsigned char bytes[4];
  // RAND_bytes returns 1 only on success; after any other result the buffer must not be used.
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes available");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%llx%02x%02x%02x%02x", static_cast<unsigned long long>(ms), bytes[0],
                bytes[1], bytes[2], bytes[3]);
  return buf;
}

std::string generate_item_id() { return generate_item_id(database::utc_now()); }

std::string item_time(DbTime t) {
  std::string s = database::to_db_text(t);  // "YYYY-MM-DD HH:MM:SS.ffffff"
  // Index 10 is the space after the ten-character date. Only an all-zero fraction is cut:
  // 10:20:30.000000 becomes 10:20:30, while 10:20:30.500000 stays whole.
  s[10] = 'T';
  if (s.ends_with(".000000")) s.resize(s.size() - 7);
  return s;
}

// An "id" among the fields is skipped in favour of the argument, and the two times are set last,
// so they replace fields of the same name.
json::object item_object(std::string_view id, const json::object& data, DbTime created_at,
                         DbTime updated_at) {
  json::object out;
  out["id"] = id;
  for (const auto& [k, v] : data) {
    if (k != "id") out[k] = v;
  }
  out["createdAt"] = item_time(created_at);
  out["updatedAt"] = item_time(updated_at);
  return out;
}

std::vector<json::object> list_items(std::string_view project, std::string_view collection) {
  Session session = database::get_session();
  // rowid settles equal creation times, which all items of one seed_items call have.
  auto st = session.prepare(std::string(kColumns) +
                            "WHERE project_name = ? AND collection = ? ORDER BY created_at, rowid");
  st.bind(1, project).bind(2, collection);
  std::vector<json::object> out;
  while (st.step()) out.push_back(row_object(st));
  return out;
}

std::optional<json::object> get_item(std::string_view project, std::string_view collection,
                                     std::string_view id) {
  Session session = database::get_session();
  auto st = session.prepare(std::string(kColumns) + "WHERE id = ? AND project_name = ? AND collection = ?");
  st.bind(1, id).bind(2, project).bind(3, collection);
  if (!st.step()) return std::nullopt;
  return row_object(st);
}

json::object create_item(std::string_view project, std::string_view collection,
                         const std::optional<std::string>& id, json::object data) {
  const DbTime now = database::utc_now();
  // An empty id is treated like none. The generated one uses the same time that is stored as the
  // creation time.
  const std::string item_id = id && !id->empty() ? *id : generate_item_id(now);
  data.erase("id");
  Session session = database::engine().begin();
  insert(session, item_id, project, collection, data, now);
  session.commit();
  // get_item opens its own session, so the commit has to come first for it to see the row.
  return *get_item(project, collection, item_id);
}

// Merges top-level keys only: {"b": {"d": 3}} over {"a": 1, "b": {"c": 2}} gives {"a": 1, "b":
// {"d": 3}}. A null is stored as a value and does not remove its key.
std::optional<json::object> update_item(std::string_view project, std::string_view collection,
                                        std::string_view id, const json::object& data) {
  Session session = database::engine().begin();
  auto row = find(session, project, collection, id);
  if (!row) return std::nullopt;
  for (const auto& [k, v] : data) {
    if (k != "id") row->data[k] = v;
  }
  const DbTime now = database::utc_now();
  auto st = session.prepare("UPDATE projectitem SET data = ?, updated_at = ? WHERE id = ?");
  st.bind(1, stored_form(row->data)).bind(2, now).bind(3, id);
  st.run();
  session.commit();
  return item_object(id, row->data, row->created_at, now);
}

bool delete_item(std::string_view project, std::string_view collection, std::string_view id) {
  Session session = database::engine().begin();
  auto st = session.prepare("DELETE FROM projectitem WHERE id = ? AND project_name = ? AND collection = ?");
  st.bind(1, id).bind(2, project).bind(3, collection);
  st.run();
  // Read straight after the DELETE, since SQLite's count belongs to the latest statement that
  // changed rows.
  const bool removed = session.database().changes() > 0;
  session.commit();
  return removed;
}

int clear_items(std::string_view project, std::string_view collection) {
  Session session = database::engine().begin();
  auto st = session.prepare("DELETE FROM projectitem WHERE project_name = ? AND collection = ?");
  st.bind(1, project).bind(2, collection);
  st.run();
  const int removed = session.database().changes();
  session.commit();
  return removed;
}

// Fills a collection only while it is empty. nullopt means it already had items, whereas 0 means
// it was empty and `items` was too.
std::optional<int> seed_items(std::string_view project, std::string_view collection,
                              const json::array& items) {
  // Checked before the session begins, so one bad item rejects the whole batch with nothing
  // written.
  for (const auto& item : items) {
    if (!item.is_object()) throw std::invalid_argument("every seed item must be an object");
  }
  Session session = database::engine().begin();
  // Looks for a single row instead of counting them all, in the same session as the inserts that
  // depend on the answer.
  auto count = session.prepare(
      "SELECT 1 FROM projectitem WHERE project_name = ? AND collection = ? LIMIT 1");
  count.bind(1, project).bind(2, collection);
  if (count.step()) return std::nullopt;
  const DbTime now = database::utc_now();
  int stored = 0;
  for (const auto& item : items) {
    json::object fields = item.as_object();
    const std::string id = given_id(fields.if_contains("id")).value_or(generate_item_id(now));
    // given_id returned a copy, so the id outlives the removal of its field.
    fields.erase("id");
    insert(session, id, project, collection, fields, now);
    ++stored;
  }
  session.commit();
  return stored;
}

}  // namespace vexo::projects
