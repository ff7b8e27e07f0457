// Quick actions: the user's saved prompt shortcuts, kept in the useraction table.
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "net/validate.h"
#include "vexo/database/db_time.h"
#include "vexo/database/settings_db.h"
#include "vexo/routers/actions.h"
#include "vexo/routers/body_checks.h"
#include "vexo/routers/routers.h"

namespace vexo::routers {
namespace json = boost::json;
using database::Session;

namespace {

constexpr const char* kActionNotFound = "Action not found";
// row_to_json reads these columns by position, so their order and its indexes must change
// together. The list query and load share them.
constexpr const char* kColumns = "id, title, prompt, icon, sort_order, created_at";

// Expects a statement already standing on a row. A NULL icon becomes a JSON null, so the key is
// present in each reply.
json::object row_to_json(database::Statement& st) {
  json::object o;
  o["id"] = st.column_text(0);
  o["title"] = st.column_text(1);
  o["prompt"] = st.column_text(2);
  if (auto icon = st.column_optional_text(3)) {
    o["icon"] = *icon;
  } else {
    o["icon"] = nullptr;
  }
  o["sort_order"] = st.column_int(4);
  o["created_at"] = database::to_iso8601(st.column_time(5));
  return o;
}

// Serves both as the existence check before a change and as the read-back for replies, on the
// caller's session.
std::optional<json::object> load(Session& session, std::string_view id) {
  auto st = session.prepare(std::string("SELECT ") + kColumns + " FROM useraction WHERE id = ?");
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  return row_to_json(st);
}

}  // namespace

// Joins the clock's milliseconds to random bytes, so ids made in the same millisecond still
// differ, barring a random collision.
std::string new_action_id() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  unsigned char random[4];
  std::size_t got = 0;
  // getrandom may be interrupted by a signal or return fewer bytes than asked. An interruption is
  // retried, a short read continues after the bytes already held, and another error throws rather
  // than giving an id with unfilled bytes.
  while (got < sizeof random) {
    const auto n = ::getrandom(random + got, sizeof random - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<std::size_t>(n);
  }
  char buf[40];
  // The time has no padding, but each byte takes two digits, so the random part is always 8 long:
  // 1735689600123 with bytes 0a ff 00 1c gives 1941f297c7b0aff001c. At most 16 + 8 digits and the
  // terminator are written, well within the buffer.
  std::snprintf(buf, sizeof buf, "%llx%02x%02x%02x%02x", static_cast<unsigned long long>(ms),
                random[0], random[1], random[2], random[3]);
  return buf;
}

// The handlers are coroutines made from lambdas that capture nothing. Keep it so: a capture lives
// in the lambda object, not in the coroutine's frame, and may be gone when the frame still uses
// it.
net::Router actions_router() {
  net::Router r("/api/actions");

  r.get("", [](net::Request&) -> net::awaitable<net::Response> {
    Session session = database::get_session();
    // Actions with equal `sort_order`, such as those created with the default 0, are listed by
    // age.
    auto st = session.prepare(std::string("SELECT ") + kColumns +
                              " FROM useraction ORDER BY sort_order ASC, created_at ASC");
    json::array out;
    while (st.step()) out.push_back(row_to_json(st));
    co_return net::Response::json(out);
  });

  r.post("", [](net::Request& req) -> net::awaitable<net::Response> {
    // Validation comes before the session is opened, so a refused body does not reach the table. A
    // missing `sort_order` becomes 0, but an explicit null is refused.
    auto body = net::validate_body(
        req, {{"title", net::FieldType::String, true},
              {"prompt", net::FieldType::String, true},
              {"icon", net::FieldType::String, false},
              {"sort_order", net::FieldType::Int, false, std::int64_t{0}, false}});
    Session session = database::get_session();
    const std::string id = new_action_id();
    auto st = session.prepare(
        "INSERT INTO useraction (id, title, prompt, icon, sort_order, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?)");
    st.bind(1, id);
    st.bind(2, std::string_view(body.at("title").get_string()));
    st.bind(3, std::string_view(body.at("prompt").get_string()));
    // A missing icon and a null one both end up as NULL in the row.
    if (const auto& icon = body.at("icon"); icon.is_string()) {
      st.bind(4, std::string_view(icon.get_string()));
    } else {
      st.bind_null(4);
    }
    st.bind(5, body.at("sort_order").as_int64());
    st.bind(6, database::utc_now());
    st.run();
    session.commit();
    // Replies with the row read back, so the client sees the stored values, including the
    // generated id and time.
    co_return net::Response::json(*load(session, id));
  });

  r.patch("/{action_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    // No field is required; an absent field and a null one both mean "leave as it is". An icon can
    // thus be replaced here but not set back to null.
    auto body = net::validate_body(req, {{"title", net::FieldType::String},
                                         {"prompt", net::FieldType::String},
                                         {"icon", net::FieldType::String},
                                         {"sort_order", net::FieldType::Int}});
    const std::string id = req.path_param("action_id");
    Session session = database::get_session();
    // Checked before any update, so an unknown id gets 404 even with an empty body, which would
    // otherwise run no statement that could reveal it.
    if (!load(session, id)) throw net::HttpError(404, kActionNotFound);
    // A column name cannot be a bound parameter, so it is joined into the SQL. It comes from this
    // fixed list, not from the request; the value and the id are bound.
    for (const char* column : {"title", "prompt", "icon"}) {
      const auto& v = body.at(column);
      if (!v.is_string()) continue;
      auto st =
          session.prepare(std::string("UPDATE useraction SET ") + column + " = ? WHERE id = ?");
      st.bind(1, std::string_view(v.get_string()));
      st.bind(2, id);
      st.run();
    }
    if (const auto& v = body.at("sort_order"); v.is_int64()) {
      auto st = session.prepare("UPDATE useraction SET sort_order = ? WHERE id = ?");
      st.bind(1, v.get_int64());
      st.bind(2, id);
      st.run();
    }
    // One commit after the last update; an exception on the way leaves before it.
    session.commit();
    co_return net::Response::json(*load(session, id));
  });

  r.del("/{action_id}", [](net::Request& req) -> net::awaitable<net::Response> {
    const std::string id = req.path_param("action_id");
    Session session = database::get_session();
    auto st = session.prepare("DELETE FROM useraction WHERE id = ?");
    st.bind(1, id);
    st.run();
    // changes() counts the rows of the latest statement, so it must be read right after the
    // DELETE, before anything else runs on this connection.
    if (session.database().changes() == 0) throw net::HttpError(404, kActionNotFound);
    session.commit();
    co_return net::Response::json(json::object{{"status", "deleted"}});
  });

  r.put("/reorder", [](net::Request& req) -> net::awaitable<net::Response> {
    auto body = net::validate_body(req, {{"ids", net::FieldType::Array, true, nullptr, false}});
    // Must come before the loop: get_string does not check the kind of the value, so an entry that
    // is not a string has to be refused here.
    check_string_list(body, "ids");
    Session session = database::get_session();
    const auto& ids = body.at("ids").get_array();
    // The position in the list becomes the `sort_order`. An unknown id matches no row but still
    // uses up its position, actions not listed keep their value, and a repeated id ends with its
    // last position: for a, b, a the result is a = 2, b = 1.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      auto st = session.prepare("UPDATE useraction SET sort_order = ? WHERE id = ?");
      st.bind(1, static_cast<std::int64_t>(i));
      st.bind(2, std::string_view(ids[i].get_string()));
      st.run();
    }
    session.commit();
    co_return net::Response::json(json::object{{"status", "ok"}});
  });

  return r;
}

}  // namespace vexo::routers
