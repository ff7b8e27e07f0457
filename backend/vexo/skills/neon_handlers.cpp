/*
 * Calls Neon's console API and its SQL-over-HTTP endpoint and turns the answers into text for the
 * model. The console handlers resolve a token first, build a request with console_request, await
 * the shared HTTP client and report a refused request as text. Running SQL takes no token: its
 * credentials come from the connection address, which the connection tool can supply. Provisioning
 * a database for a project differs from the handlers in that it throws on failure and returns the
 * bare address. The handlers become reachable once install_neon_tools has registered their map.
 */
#include "vexo/skills/neon_handlers.h"

#include <chrono>
#include <exception>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <spdlog/spdlog.h>

#include "net/client.h"
#include "net/log_text.h"
#include "net/task.h"
#include "net/url.h"
#include "vexo/automation/env_settings.h"
#include "vexo/config/settings.h"
#include "vexo/llm/proxy.h"
#include "vexo/projects/registry.h"
#include "vexo/skills/install.h"
#include "vexo/skills/office/base64.h"
#include "vexo/tools/website_tools.h"

namespace vexo::skills {

namespace json = boost::json;

namespace {

constexpr std::string_view kDefaultNeonApi = "https://console.neon.tech/api/v2";
constexpr std::string_view kDefaultRegion = "aws-us-east-1";
constexpr std::string_view kDefaultDatabase = "neondb";
// The short limit covers look-ups and deletion; creating a project and running SQL get the long
// one.
constexpr std::chrono::seconds kShortLimit{15};
constexpr std::chrono::seconds kLongLimit{30};
// Rows past this number are counted in the answer but not shown.
constexpr std::size_t kMaxTableRows = 50;

// A field's text: missing or null gives `fallback`, a string itself, anything else its JSON.
std::string field_text(const json::object& obj, std::string_view key, std::string_view fallback = "") {
  const auto* v = obj.if_contains(key);
  if (!v || v->is_null()) return std::string(fallback);
  if (v->is_string()) return std::string(v->as_string());
  return json::serialize(*v);
}

// Gives null when the key is missing, is not an array, is empty or starts with something other
// than an object. The pointer refers into `obj`, so it must not outlive it.
const json::object* first_object(const json::object& obj, std::string_view key) {
  const auto* v = obj.if_contains(key);
  if (!v || !v->is_array() || v->as_array().empty() || !v->as_array().front().is_object()) return nullptr;
  return &v->as_array().front().as_object();
}

// Throws both on malformed JSON and on valid JSON of another kind, such as a list. A caller that
// wants an answer text instead has to catch it.
json::object parse_object(const std::string& body) {
  json::value v = json::parse(body);
  if (!v.is_object()) throw std::runtime_error("the answer is not a JSON object");
  // as_object gives a reference into the local value; without the move the whole object would be
  // copied.
  return std::move(v.as_object());
}

std::string not_found(const std::string& project_id) {
  return "Neon project `" + project_id + "` not found.";
}

std::string status_text(const net::ClientResponse& res) {
  return std::to_string(res.status) + " \xE2\x80\x94 " + res.body;
}

// A request of the console API (built before it is awaited, as a named value).
net::ClientRequest console_request(std::string_view method, std::string_view path, const std::string& token,
                                   std::chrono::seconds limit, std::string body = {}) {
  net::ClientRequest req;
  req.method = std::string(method);
  // `path` has to begin with a slash, because neon_api strips the ones at the end of the base.
  req.url = neon_api() + std::string(path);
  req.headers = _neon_headers(token);
  req.body = std::move(body);
  req.timeout = limit;
  return req;
}

// The id comes from the tool's arguments, so it is encoded before it becomes a path segment.
std::string project_path(const std::string& project_id) {
  return "/projects/" + net::url_encode(project_id);
}

// A cell of the result table: NULL for null, a string itself, anything else its JSON.
std::string sql_cell(const json::value& v) {
  if (v.is_null()) return "NULL";
  if (v.is_string()) return std::string(v.as_string());
  return json::serialize(v);
}

// Cells "a" and "b" give "| a | b |". The line break is left to the caller.
std::string table_line(const std::vector<std::string>& cells) {
  std::string line = "| ";
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) line += " | ";
    line += cells[i];
  }
  return line + " |";
}

// The SQL endpoint's answer as the model reads it: the affected-row count of a change, or a
// Markdown table of at most 50 rows.
std::string format_sql_answer(const json::object& answer) {
  // A lasting empty array lets both choices below bind a reference, with no copy of the answer's
  // arrays.
  static const json::array kEmpty;
  const auto* f = answer.if_contains("fields");
  const auto* r = answer.if_contains("rows");
  const json::array& fields = f && f->is_array() ? f->as_array() : kEmpty;
  const json::array& rows = r && r->is_array() ? r->as_array() : kEmpty;
  const std::string command = field_text(answer, "command");
  std::string row_count = std::to_string(rows.size());
  // The service's own count wins over the number of rows returned: an UPDATE that changes 3 rows
  // and returns none reports 3, not 0.
  if (const auto* c = answer.if_contains("rowCount"); c && c->is_number()) row_count = json::serialize(*c);
  // Both must be empty. A SELECT that finds nothing still names its fields and so gets a table
  // with a header and no rows.
  if (rows.empty() && fields.empty()) {
    return "\xE2\x9C\x85 `" + command + "` \xE2\x80\x94 " + row_count + " row(s) affected.";
  }
  std::vector<std::string> names;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto* name = fields[i].is_object() ? fields[i].as_object().if_contains("name") : nullptr;
    // A field without a usable name is called after its position, so the third one becomes "col2".
    names.push_back(name && name->is_string() && !name->as_string().empty()
                        ? std::string(name->as_string())
                        : "col" + std::to_string(i));
  }
  std::string out = "**" + command + "** \xE2\x80\x94 " + row_count + " row(s):\n\n";
  out += table_line(names) + "\n";
  // No line break here, as each row below brings its own in front.
  out += table_line(std::vector<std::string>(names.size(), "---"));
  for (std::size_t i = 0; i < rows.size() && i < kMaxTableRows; ++i) {
    std::vector<std::string> cells;
    if (rows[i].is_array()) {
      for (const auto& v : rows[i].as_array()) cells.push_back(sql_cell(v));
    } else if (rows[i].is_object()) {
      // An endpoint that answers rows as objects: the values in field order.
      for (const auto& name : names) {
        const auto* v = rows[i].as_object().if_contains(name);
        cells.push_back(v ? sql_cell(*v) : "NULL");
      }
    } else {
      // A row that is a bare value becomes a single cell.
      cells.push_back(sql_cell(rows[i]));
    }
    out += "\n" + table_line(cells);
  }
  // With 53 rows, 50 are shown and the closing line says 3 more.
  if (rows.size() > kMaxTableRows) {
    out += "\n\n... and " + std::to_string(rows.size() - kMaxTableRows) + " more rows.";
  }
  return out;
}

// The owner of `database` on the project's default branch (else its first), for a connection
// address asked without a role; an answer text instead when the service refuses.
struct OwnerLookup {
  // Can be empty while `answer` is empty too, when the database entry names no owner; the caller
  // then sends its request without a role.
  std::string owner;
  std::string answer;  // set when the tool answers with it
};

// Takes two requests: one lists the branches to pick an id, the next reads the database on that
// branch for its owner. The parameters are references, so the caller has to keep its strings alive
// until the result is in.
net::awaitable<OwnerLookup> default_owner(const std::string& token, const std::string& project_id,
                                          const std::string& database) {
  net::ClientRequest list_req = console_request("GET", project_path(project_id) + "/branches", token, kShortLimit);
  auto branches = co_await net::http_client().fetch(std::move(list_req));
  // The 404 test comes first, since the wider test below would catch it as well and give the
  // general error.
  if (branches.status == 404) co_return OwnerLookup{"", not_found(project_id)};
  if (branches.status >= 300) co_return OwnerLookup{"", "Error fetching connection URI: " + status_text(branches)};
  const json::object listed = parse_object(branches.body);
  std::string branch_id;
  if (const auto* list = listed.if_contains("branches"); list && list->is_array()) {
    for (const auto& b : list->as_array()) {
      if (!b.is_object()) continue;
      const auto& obj = b.as_object();
      // The first id found stands as the fallback until a default turns up. With branches a, b and
      // c where b is the default, the id goes from a to b and the loop ends.
      if (branch_id.empty()) branch_id = field_text(obj, "id");
      if (const auto* d = obj.if_contains("default"); d && d->is_bool() && d->as_bool()) {
        branch_id = field_text(obj, "id");
        break;
      }
    }
  }
  // Reached when the list is missing or empty, or when no usable id was found. Without an id the
  // next path could not be built.
  if (branch_id.empty()) co_return OwnerLookup{"", "No connection URI returned for project `" + project_id + "`."};
  net::ClientRequest db_req = console_request(
      "GET", project_path(project_id) + "/branches/" + net::url_encode(branch_id) + "/databases/" + net::url_encode(database),
      token, kShortLimit);
  auto db = co_await net::http_client().fetch(std::move(db_req));
  if (db.status == 404) co_return OwnerLookup{"", not_found(project_id)};
  if (db.status >= 300) co_return OwnerLookup{"", "Error fetching connection URI: " + status_text(db)};
  const json::object found = parse_object(db.body);
  std::string owner;
  if (const auto* d = found.if_contains("database"); d && d->is_object()) owner = field_text(d->as_object(), "owner_name");
  co_return OwnerLookup{owner, ""};
}

}  // namespace

std::string neon_api() {
  // Slashes at the end go because request paths start with one: a base ending in "/v2/" becomes
  // "/v2", and the list request then ends in "/v2/projects".
  std::string base = automation::env_setting("NEON_API_URL", kDefaultNeonApi);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

net::Headers _neon_headers(const std::string& token) {
  net::Headers h;
  h.set("Authorization", "Bearer " + token);
  h.set("Content-Type", "application/json");
  return h;
}

// Throws when there is neither a key nor an active proxy. With a proxy an empty key is allowed and
// passed on to resolve_service_token. The handlers call this outside their try blocks, so its
// exception leaves them as an exception and not as an answer text.
net::awaitable<std::string> _resolve_neon_token() {
  std::string key = config::settings().NEON_API_KEY;
  if (key.empty() && !llm::is_proxy_active()) {
    throw std::runtime_error(
        "NEON_API_KEY is not set.\n"
        "Get a free API key at https://console.neon.tech/app/settings/api-keys\n"
        "Then add NEON_API_KEY=<your key> to your .env file.");
  }
  std::string service = "neon";
  co_return co_await llm::resolve_service_token(std::move(service), std::move(key));
}

// Prefers the complete address the service sends. Failing that, it builds one from the first role,
// endpoint and database of the answer, with "neondb" when no database is named. Host and user have
// no fallback, so without either of them the result is empty.
std::optional<std::string> _connection_uri_of(const json::object& created) {
  if (const auto* first = first_object(created, "connection_uris")) {
    if (auto uri = field_text(*first, "connection_uri"); !uri.empty()) return uri;
  }
  const auto* role = first_object(created, "roles");
  const auto* endpoint = first_object(created, "endpoints");
  const auto* database = first_object(created, "databases");
  const std::string user = role ? field_text(*role, "name") : "";
  const std::string password = role ? field_text(*role, "password") : "";
  const std::string host = endpoint ? field_text(*endpoint, "host") : "";
  std::string dbname = database ? field_text(*database, "name") : "";
  if (dbname.empty()) dbname = kDefaultDatabase;
  if (host.empty() || user.empty()) return std::nullopt;
  return "postgresql://" + user + ":" + password + "@" + host + "/" + dbname + "?sslmode=require";
}

// Takes its strings by value, so the coroutine owns them across its awaits. A project "shop" is
// created at Neon as "vexo-shop", but its metadata is stored under "shop". No region is sent.
// Failures are thrown, unlike in handle_neon_create_project.
net::awaitable<std::string> _provision_neon_db(std::string project_name, std::string token) {
  const std::string neon_name = "vexo-" + project_name;
  const json::object request{{"project", json::object{{"name", neon_name}}}};
  net::ClientRequest req = console_request("POST", "/projects", token, kLongLimit, json::serialize(request));
  auto res = co_await net::http_client().fetch(std::move(req));
  if (res.status >= 300) throw std::runtime_error("Neon API error: " + status_text(res));
  const json::object created = parse_object(res.body);
  auto uri = _connection_uri_of(created);
  if (!uri) throw std::runtime_error("Neon project created but could not extract connection string");
  // The database exists by now, so a failure to record it is only logged; throwing here would lose
  // the caller its address.
  try {
    json::object facts{{"projectName", neon_name}};
    if (const auto* p = created.if_contains("project"); p && p->is_object()) {
      // The region is recorded only when the service names one, so no empty value is stored.
      if (auto region = field_text(p->as_object(), "region_id"); !region.empty()) facts["region"] = region;
    }
    projects::update_project_metadata(project_name, "neon", facts);
  } catch (const std::exception&) {
    spdlog::debug("Failed to update neon metadata for {}", net::log_safe(project_name));
  }
  co_return *uri;
}

net::awaitable<std::string> handle_neon_list_projects(tools::ToolContext&, const json::object&) {
  const std::string token = co_await _resolve_neon_token();
  net::ClientRequest req = console_request("GET", "/projects", token, kShortLimit);
  auto res = co_await net::http_client().fetch(std::move(req));
  if (res.status >= 300) co_return "Error listing Neon projects: " + status_text(res);
  const json::object answer = parse_object(res.body);
  const auto* list = answer.if_contains("projects");
  // A missing list, a value that is no list and an empty list all get the same answer.
  if (!list || !list->is_array() || list->as_array().empty()) co_return "No Neon projects found.";
  std::string out = "**Neon projects** (" + std::to_string(list->as_array().size()) + "):\n";
  for (const auto& p : list->as_array()) {
    if (!p.is_object()) continue;
    const auto& obj = p.as_object();
    // The first ten characters of the creation time are its date: "2024-05-06T07:08:09Z" gives
    // "2024-05-06". A missing time gives an empty string, from which substr at 0 is still valid.
    out += "\n- **" + field_text(obj, "name", "unnamed") + "** (`" + field_text(obj, "id", "?") + "`) \xE2\x80\x94 " +
           field_text(obj, "region_id", "?") + ", created " + field_text(obj, "created_at").substr(0, 10);
  }
  co_return out;
}

net::awaitable<std::string> handle_neon_create_project(tools::ToolContext&, const json::object& args) {
  // The token is resolved before the arguments are checked, so a missing key is reported ahead of
  // a missing name.
  const std::string token = co_await _resolve_neon_token();
  const std::string name = tools::string_arg(args, "project_name");
  if (name.empty()) co_return "Error: project_name is required.";
  std::string region = tools::string_arg(args, "region");
  if (region.empty()) region = kDefaultRegion;
  // C++ allows no co_await inside a catch block, so the exception is kept here and the
  // cancellation state is read after the block.
  std::exception_ptr failure;
  try {
    const json::object request{{"project", json::object{{"name", name}, {"region_id", region}}}};
    net::ClientRequest req = console_request("POST", "/projects", token, kLongLimit, json::serialize(request));
    auto res = co_await net::http_client().fetch(std::move(req));
    if (res.status >= 300) co_return "Error creating Neon project: " + status_text(res);
    const json::object created = parse_object(res.body);
    // These stand when the answer has no project object: the id shows as "?" and the name as the
    // one asked for.
    std::string pid = "?";
    std::string pname = name;
    if (const auto* p = created.if_contains("project"); p && p->is_object()) {
      pid = field_text(p->as_object(), "id", "?");
      pname = field_text(p->as_object(), "name", name);
    }
    // The project has been created even if no address can be made from the answer, so this still
    // reports success and says what is missing.
    const std::string uri = _connection_uri_of(created).value_or("(could not extract connection URI)");
    co_return "\xE2\x9C\x85 Neon project **" + pname + "** created!\n- **ID**: `" + pid + "`\n- **Region**: " + region +
        "\n- **Connection URI**: `" + uri + "`";
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  // A cancelled call has to end with its exception; turning it into an answer would hide the
  // cancellation from whoever awaits it.
  if (net::cancelled(co_await boost::asio::this_coro::cancellation_state)) std::rethrow_exception(failure);
  co_return "Error creating Neon project: " + net::describe(failure);
}

net::awaitable<std::string> handle_neon_delete_project(tools::ToolContext&, const json::object& args) {
  const std::string token = co_await _resolve_neon_token();
  const std::string id = tools::string_arg(args, "project_id");
  if (id.empty()) co_return "Error: project_id is required.";
  net::ClientRequest req = console_request("DELETE", project_path(id), token, kShortLimit);
  // There is no try here, so a failed connection leaves as an exception, while a refusal by the
  // service becomes text.
  auto res = co_await net::http_client().fetch(std::move(req));
  if (res.status == 404) co_return not_found(id);
  if (res.status >= 300) co_return "Error deleting Neon project: " + status_text(res);
  co_return "\xE2\x9C\x85 Neon project `" + id + "` deleted.";
}

net::awaitable<std::string> handle_neon_get_connection_uri(tools::ToolContext&, const json::object& args) {
  const std::string token = co_await _resolve_neon_token();
  const std::string id = tools::string_arg(args, "project_id");
  if (id.empty()) co_return "Error: project_id is required.";
  std::string database = tools::string_arg(args, "database");
  if (database.empty()) database = kDefaultDatabase;
  std::string role = tools::string_arg(args, "role");
  if (role.empty()) {
    // The service requires a role: the database's owner on the default branch.
    OwnerLookup lookup = co_await default_owner(token, id, database);
    // A filled `answer` means the look-up failed and its text is already the reply; the owner is
    // used only after this test.
    if (!lookup.answer.empty()) co_return lookup.answer;
    role = std::move(lookup.owner);
  }
  net::QueryItems query{{"database_name", database}};
  // Left out only when the look-up found no owner, so the service is never sent an empty role
  // name.
  if (!role.empty()) query.emplace_back("role_name", role);
  net::ClientRequest req = console_request("GET", net::with_query(project_path(id) + "/connection_uri", query), token,
                                           kShortLimit);
  auto res = co_await net::http_client().fetch(std::move(req));
  if (res.status == 404) co_return not_found(id);
  if (res.status >= 300) co_return "Error fetching connection URI: " + status_text(res);
  // A missing or null field comes back as an empty string, which the next line answers.
  const std::string uri = field_text(parse_object(res.body), "uri");
  if (uri.empty()) co_return "No connection URI returned for project `" + id + "`.";
  co_return "**Connection URI** for `" + id + "`:\n`" + uri + "`";
}

// Needs no Neon token: the host, user and password all come from `connection_uri`.
net::awaitable<std::string> handle_neon_run_sql(tools::ToolContext&, const json::object& args) {
  const std::string uri = tools::string_arg(args, "connection_uri");
  if (uri.empty()) co_return "Error: connection_uri is required (use neon_get_connection_uri to get one).";
  const std::string sql = tools::string_arg(args, "sql");
  if (sql.empty()) co_return "Error: sql query is required.";
  const auto parsed = boost::urls::parse_uri(uri);
  if (!parsed) co_return "Error parsing connection_uri: " + parsed.error().message();
  // An address can be valid and still have no host, as with a scheme followed by a bare path, so a
  // successful parse is not enough.
  if (parsed->host().empty()) co_return "Error: could not parse hostname from connection_uri.";

  json::object body{{"query", sql}, {"params", json::array{}}};
  // Replaces the empty list only when the argument is an array; a value of another kind is ignored
  // and the query goes out without parameters.
  if (const auto* p = args.if_contains("params"); p && p->is_array()) body["params"] = *p;
  net::ClientRequest req;
  req.method = "POST";
  // The host as the address names it, its port kept.
  req.url = "https://" + std::string(parsed->encoded_host_and_port()) + "/sql";
  req.headers.set("Content-Type", "application/json");
  // user() and password() return decoded text, so a password written "p%40ss" in the address is
  // sent as "p@ss". The connection string header below carries the address as it was given.
  req.headers.set("Authorization",
                  "Basic " + office::base64_encode(parsed->user() + ":" + parsed->password()));
  // What the service's own driver sends: the address, and rows as value lists in field order.
  req.headers.set("Neon-Connection-String", uri);
  req.headers.set("Neon-Array-Mode", "true");
  req.body = json::serialize(body);
  req.timeout = kLongLimit;

  std::exception_ptr failure;
  // Remembers which catch block ran, because the reply is put together after both: a client
  // failure gets its own wording and no log entry.
  bool transport = false;
  try {
    auto res = co_await net::http_client().fetch(std::move(req));
    if (res.status >= 300) co_return "SQL error (" + std::to_string(res.status) + "): " + res.body;
    // An answer that is not a JSON object throws in parse_object and lands in the second catch
    // block, not the transport one.
    co_return format_sql_answer(parse_object(res.body));
  } catch (const net::ClientError&) {
    transport = true;
    failure = std::current_exception();
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  // Comes before both replies, so a cancelled query is neither logged as an error nor answered.
  if (net::cancelled(co_await boost::asio::this_coro::cancellation_state)) std::rethrow_exception(failure);
  const std::string message = net::describe(failure);
  if (transport) co_return "SQL execution error: " + message;
  spdlog::error("Neon SQL error: {}", net::log_safe(message));
  co_return "Error running SQL: " + message;
}

// The keys are the tool names the handlers are registered under, so renaming one here changes
// which tool name reaches its handler.
tools::HandlerMap neon_handlers() {
  tools::HandlerMap map;
  map["neon_list_projects"] = tools::HandlerEntry{handle_neon_list_projects, true};
  map["neon_create_project"] = tools::HandlerEntry{handle_neon_create_project, true};
  map["neon_delete_project"] = tools::HandlerEntry{handle_neon_delete_project, true};
  map["neon_get_connection_uri"] = tools::HandlerEntry{handle_neon_get_connection_uri, true};
  map["neon_run_sql"] = tools::HandlerEntry{handle_neon_run_sql, true};
  return map;
}

void install_neon_tools() { tools::install_forwarded_handlers("neon", neon_handlers()); }

}  // namespace vexo::skills
