// The retrieval contexts of the interface: contexts and their sources in the backend's
// database, each added or reprocessed source prepared in the background, and retrieval for a
// conversation from the contexts pinned to it.
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "net/validate.h"
#include "text/text.h"
#include "vexo/database/db_time.h"
#include "vexo/database/settings_db.h"
#include "vexo/routers/actions.h"
#include "vexo/routers/retrieval_contexts.h"
#include "vexo/routers/routers.h"
#include "vexo/security/sandbox.h"

namespace vexo::routers {

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using database::Session;

// The order of these columns is a contract with source_json, which reads them by position from 0
// (id) to 10 (updated_at). Add a new column at the end, or renumber the reads there as well.
constexpr const char* kSourceColumns =
    "id, context_id, source_type, source_ref, display_name, status, error, char_count, "
    "chunk_count, created_at, updated_at";

// Reads the row the statement currently stands on, so the caller must have had a successful step()
// first. The statement must select kSourceColumns.
json::object source_json(database::Statement& st) {
  json::object o;
  o["id"] = st.column_text(0);
  o["context_id"] = st.column_text(1);
  o["source_type"] = st.column_text(2);
  o["source_ref"] = st.column_text(3);
  o["display_name"] = st.column_text(4);
  o["status"] = st.column_text(5);
  // The key is written in both cases, so a client sees an explicit null for a source without an
  // error instead of a missing field.
  if (auto e = st.column_optional_text(6)) {
    o["error"] = *e;
  } else {
    o["error"] = nullptr;
  }
  o["char_count"] = st.column_int(7);
  o["chunk_count"] = st.column_int(8);
  o["created_at"] = database::to_iso8601(st.column_time(9));
  o["updated_at"] = database::to_iso8601(st.column_time(10));
  return o;
}

// Ordering by created_at and then id keeps the list stable when two sources carry the same
// creation time. An unknown context gives an empty array, not an error, so callers check the
// context themselves.
json::array sources_of(Session& session, const std::string& context_id) {
  auto st = session.prepare(std::string("SELECT ") + kSourceColumns +
                            " FROM context_source WHERE context_id = ? ORDER BY created_at, id");
  st.bind(1, context_id);
  json::array out;
  while (st.step()) out.push_back(source_json(st));
  return out;
}

// Both ids must match: a source that exists under another context comes back as nullopt. The
// delete and reprocess routes rely on this for their 404.
std::optional<json::object> load_source_json(Session& session, const std::string& context_id,
                                             const std::string& source_id) {
  auto st = session.prepare(std::string("SELECT ") + kSourceColumns +
                            " FROM context_source WHERE id = ? AND context_id = ?");
  st.bind(1, source_id).bind(2, context_id);
  if (!st.step()) return std::nullopt;
  return source_json(st);
}

// Derives a context's status from its sources, since none is stored for the context. One pending
// source wins over everything else, and "failed" needs every source to have failed. So {ready,
// failed} gives "ready", {failed, pending} gives "pending", {failed, failed} gives "failed", and a
// context without sources is "ready".
std::string status_of(const json::array& sources) {
  if (sources.empty()) return "ready";
  bool all_failed = true;
  for (const auto& s : sources) {
    const auto& status = s.at("status").as_string();
    // Returning at once is right here because no later source can outrank a pending one; a failed
    // source seen earlier only left all_failed true.
    if (status == "pending") return "pending";
    if (status != "failed") all_failed = false;
  }
  return all_failed ? "failed" : "ready";
}

// The context with its sources; HttpError 404 when there is none.
json::object context_json(Session& session, const std::string& id) {
  auto st = session.prepare(
      "SELECT id, name, description, created_at, updated_at FROM context_entry WHERE id = ?");
  st.bind(1, id);
  if (!st.step()) throw net::HttpError(404, "Context not found");
  json::object o;
  o["id"] = st.column_text(0);
  o["name"] = st.column_text(1);
  o["description"] = st.column_text(2);
  // The entry's statement stays on its row while sources_of runs a second statement on the same
  // session; its columns 3 and 4 are still read below.
  json::array sources = sources_of(session, id);
  // The status has to be computed before the next line moves the array away.
  o["status"] = status_of(sources);
  o["sources"] = std::move(sources);
  o["created_at"] = database::to_iso8601(st.column_time(3));
  o["updated_at"] = database::to_iso8601(st.column_time(4));
  return o;
}

// Used by the routes that change a context, before their first write, so that an unknown id
// answers 404 instead of updating or deleting zero rows without notice.
void require_context(Session& session, const std::string& id) {
  auto st = session.prepare("SELECT 1 FROM context_entry WHERE id = ?");
  st.bind(1, id);
  if (!st.step()) throw net::HttpError(404, "Context not found");
}

// Moves the context to the top of the list route, which sorts by updated_at descending. It does
// not commit: the caller's commit covers it together with the change that caused it.
void touch_context(Session& session, const std::string& id) {
  session.prepare("UPDATE context_entry SET updated_at = ? WHERE id = ?")
      .bind(1, database::utc_now())
      .bind(2, id)
      .run();
}

// An absent key, a null and a value of another type all read as the empty string. Where the
// difference matters, as in the PATCH route, the caller tests is_string() on the body first.
std::string context_field(const json::object& body, const char* key) {
  const auto* v = body.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// A name of nothing but whitespace becomes empty, and the callers treat that differently: creation
// puts "Untitled context" in its place, while PATCH keeps the stored name.
std::string trimmed_name(const std::string& s) {
  return halvo::text::trimmed(s, halvo::text::kWhitespace);
}

// Runs after validate_body has made sure that source_type is present and a string, which
// as_string() needs. Other values answer 422 with an array holding one error object, which names
// the field in "loc" and repeats the rejected input.
void check_source_type(const json::object& body) {
  const auto& type = body.at("source_type").as_string();
  if (type == "document" || type == "action") return;
  json::object e{{"type", "literal_error"},
                 {"loc", json::array{"body", "source_type"}},
                 {"msg", "Input should be 'document' or 'action'"},
                 {"input", body.at("source_type")},
                 {"ctx", json::object{{"expected", "'document' or 'action'"}}}};
  throw net::HttpError(422, json::value(json::array{std::move(e)}));
}

}  // namespace

net::Router contexts_router() {
  net::Router r("/api/contexts");

  r.get("", [](net::Request&) -> net::awaitable<net::Response> {
    Session session = database::get_session();
    auto st = session.prepare(
        "SELECT id, name, description, updated_at FROM context_entry ORDER BY updated_at DESC");
    json::array out;
    while (st.step()) {
      const std::string id = st.column_text(0);
      // The sources are loaded in full for each context, because both the status and the chunk
      // total are worked out from them. That makes one extra query per listed context.
      json::array sources = sources_of(session, id);
      std::int64_t chunks = 0;
      // Sources that are pending for the first time have a chunk_count of 0 and add nothing; one
      // being reprocessed still adds the count on its row.
      for (const auto& s : sources) chunks += s.at("chunk_count").as_int64();
      out.push_back(json::object{{"id", id},
                                 {"name", st.column_text(1)},
                                 {"description", st.column_text(2)},
                                 {"status", status_of(sources)},
                                 {"source_count", sources.size()},
                                 {"chunk_count", chunks},
                                 {"updated_at", database::to_iso8601(st.column_time(3))}});
    }
    co_return net::Response::json(out);
  });

  r.post("", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto body = net::validate_body(
        req, {{"name", net::FieldType::String, true},
              {"description", net::FieldType::String, false, json::value(""), false}});
    std::string name = trimmed_name(context_field(body, "name"));
    if (name.empty()) name = "Untitled context";
    const std::string id = "ctx_" + new_action_id();
    // One timestamp serves both columns, so a new context starts with created_at equal to
    // updated_at.
    const auto now = database::utc_now();
    Session session = database::get_session();
    session
        .prepare("INSERT INTO context_entry (id, name, description, created_at, updated_at) "
                 "VALUES (?, ?, ?, ?, ?)")
        .bind(1, id)
        .bind(2, name)
        .bind(3, context_field(body, "description"))
        .bind(4, now)
        .bind(5, now)
        .run();
    session.commit();
    // Reads the context back from the database, so the answer has the same shape as GET. With no
    // sources yet, its status is "ready".
    co_return net::Response::json(context_json(session, id));
  });

  r.post("/retrieve", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto body = net::validate_body(
        req, {{"conversation_id", net::FieldType::String, true},
              {"query", net::FieldType::String, true},
              {"top_k", net::FieldType::Int, false, json::value(std::int64_t{8}), false}});
    // top_k can be read without a check because validate_body fills in 8 when the client leaves it
    // out. The order of the hits is passed on as retrieve returns it.
    const auto hits = co_await memory::retrieve(context_field(body, "conversation_id"),
                                        context_field(body, "query"), body.at("top_k").as_int64());
    json::array out;
    for (const auto& h : hits) {
      out.push_back(json::object{{"context_id", h.context_id},
                                 {"context_name", h.context_name},
                                 {"source_id", h.source_id},
                                 {"source_ref", h.source_ref},
                                 {"display_name", h.display_name},
                                 {"score", h.score},
                                 {"text", h.text}});
    }
    co_return net::Response::json({{"hits", std::move(out)}});
  });

  r.get("/_debug/stats", [](net::Request&) -> net::awaitable<net::Response> {
    Session session = database::get_session();
    // A placeholder cannot stand for a table name in SQL, so the name is joined into the text.
    // Pass only literals, as the two calls below do.
    auto count = [&](const char* table) {
      auto st = session.prepare(std::string("SELECT COUNT(*) FROM ") + table);
      st.step();
      return st.column_int(0);
    };
    co_return net::Response::json(
        {{"context_count", count("context_entry")}, {"chunk_count", count("context_chunk")}});
  });

  r.get("/{context_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    Session session = database::get_session();
    co_return net::Response::json(context_json(session, req.path_param("context_id")));
  });

  r.patch("/{context_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto body = net::validate_body(req, {{"name", net::FieldType::String, false},
                                               {"description", net::FieldType::String, false}});
    const std::string id = req.path_param("context_id");
    Session session = database::get_session();
    require_context(session, id);
    // Tracks whether the client sent either field as a string. An empty body or one of nulls
    // leaves updated_at alone, and the context keeps its place in the list.
    bool changed = false;
    if (body.at("name").is_string()) {
      changed = true;
      // A blank name does not overwrite the stored one, yet it still counts as a change and renews
      // updated_at. For example, " Work " is stored as "Work", while "  " leaves "Work" in place.
      if (std::string name = trimmed_name(context_field(body, "name")); !name.empty()) {
        session.prepare("UPDATE context_entry SET name = ? WHERE id = ?").bind(1, name).bind(2, id).run();
      }
    }
    // Unlike the name, the description is stored untrimmed and may be emptied: "" clears it, while
    // null or an absent field keeps the old text.
    if (body.at("description").is_string()) {
      changed = true;
      session.prepare("UPDATE context_entry SET description = ? WHERE id = ?")
          .bind(1, context_field(body, "description"))
          .bind(2, id)
          .run();
    }
    if (changed) touch_context(session, id);
    session.commit();
    co_return net::Response::json(context_json(session, id));
  });

  r.del("/{context_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    const std::string id = req.path_param("context_id");
    Session session = database::get_session();
    require_context(session, id);
    // Rows that refer to the context go first and its own row last, so no statement leaves chunks,
    // sources or pins pointing at a deleted entry. All four deletions take effect with the single
    // commit below.
    for (const char* sql : {"DELETE FROM context_chunk WHERE context_id = ?",
                            "DELETE FROM context_source WHERE context_id = ?",
                            "DELETE FROM conversation_context WHERE context_id = ?",
                            "DELETE FROM context_entry WHERE id = ?"}) {
      session.prepare(sql).bind(1, id).run();
    }
    session.commit();
    // Comes after the commit, so that a reader reacting to the notice finds the table already
    // without the deleted chunks.
    memory::context_chunks_changed();
    co_return net::Response::json({{"deleted", id}});
  });

  r.post("/{context_id}/sources", [](net::Request& req) -> net::awaitable<net::Response> {
    const auto body = net::validate_body(
        req, {{"source_type", net::FieldType::String, true},
              {"source_ref", net::FieldType::String, true},
              {"display_name", net::FieldType::String, false, json::value(""), false}});
    // The checks run from the request inwards: a bad type answers 422 before the context is looked
    // up, and an unknown context answers 404 before the file or action is examined.
    check_source_type(body);
    const std::string context_id = req.path_param("context_id");
    const std::string type = context_field(body, "source_type");
    const std::string ref = context_field(body, "source_ref");
    std::string display = context_field(body, "display_name");
    Session session = database::get_session();
    require_context(session, context_id);
    if (type == "document") {
      fs::path path;
      try {
        // The sandbox decides before the file system is asked, so a path outside the permitted
        // folders answers 403 whether or not the file exists.
        path = security::validate_path(ref);
      } catch (const security::SandboxViolation& e) {
        throw net::HttpError(403, e.what());
      }
      std::error_code ec;
      // With the error_code overload a failed lookup, such as an unreadable parent folder, does
      // not throw; it counts as not found and answers 400.
      if (!fs::exists(path, ec)) throw net::HttpError(400, "File not found: " + ref);
      // The label comes from the reference as the client wrote it: "/notes/garden.md" gives
      // "garden.md". The row below also stores that reference and not the validated path.
      if (display.empty()) display = fs::path(ref).filename().string();
    } else {
      // The action's row is only checked for existence and read for its title here; the source
      // keeps the action's id, not its prompt.
      auto st = session.prepare("SELECT title FROM useraction WHERE id = ?");
      st.bind(1, ref);
      if (!st.step()) throw net::HttpError(400, "Action not found: " + ref);
      if (display.empty()) {
        display = st.column_text(0);
        if (display.empty()) display = "Untitled action";
      }
    }
    const std::string id = "cs_" + new_action_id();
    const auto now = database::utc_now();
    session
        .prepare("INSERT INTO context_source (id, context_id, source_type, source_ref, "
                 "display_name, status, error, char_count, chunk_count, created_at, updated_at) "
                 "VALUES (?, ?, ?, ?, ?, 'pending', NULL, 0, 0, ?, ?)")
        .bind(1, id)
        .bind(2, context_id)
        .bind(3, type)
        .bind(4, ref)
        .bind(5, display)
        .bind(6, now)
        .bind(7, now)
        .run();
    touch_context(session, context_id);
    // The commit must precede the spawn below, because the background task receives nothing but
    // the id and has to find the row in the database.
    session.commit();
    // Taken before the task is started, so the answer shows the source as "pending" even when its
    // preparation ends quickly. Clients then poll the context to see the outcome.
    auto out = *load_source_json(session, context_id, id);
    net::spawn("context source " + id, preprocess_source(id));
    co_return net::Response::json(out);
  });

  r.del("/{context_id}/sources/{source_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    const std::string context_id = req.path_param("context_id");
    const std::string source_id = req.path_param("source_id");
    Session session = database::get_session();
    // This lookup ties the source to the context in the path. The deletions below use the source
    // id alone and depend on it.
    if (!load_source_json(session, context_id, source_id)) {
      throw net::HttpError(404, "Source not found");
    }
    // The chunks go before the source they belong to, in the same transaction, so a failure
    // between the two statements leaves both in place.
    session.prepare("DELETE FROM context_chunk WHERE source_id = ?").bind(1, source_id).run();
    session.prepare("DELETE FROM context_source WHERE id = ?").bind(1, source_id).run();
    touch_context(session, context_id);
    session.commit();
    memory::context_chunks_changed();
    co_return net::Response::json({{"deleted", source_id}});
  });

  r.post("/{context_id}/sources/{source_id}/reprocess",
         [](net::Request& req) -> net::awaitable<net::Response> {
           const std::string context_id = req.path_param("context_id");
           const std::string source_id = req.path_param("source_id");
           Session session = database::get_session();
           if (!load_source_json(session, context_id, source_id)) {
             throw net::HttpError(404, "Source not found");
           }
           // Returns the source to "pending" and clears the old error, but leaves char_count and
           // chunk_count as they were. The context's updated_at is not renewed either, so the list
           // order stays the same.
           session
               .prepare("UPDATE context_source SET status = 'pending', error = NULL, "
                        "updated_at = ? WHERE id = ?")
               .bind(1, database::utc_now())
               .bind(2, source_id)
               .run();
           // As when a source is added, the new state is committed and read back before the
           // background task starts.
           session.commit();
           auto out = *load_source_json(session, context_id, source_id);
           net::spawn("context source " + source_id, reprocess_source(source_id));
           co_return net::Response::json(out);
         });

  return r;
}

}  // namespace vexo::routers
