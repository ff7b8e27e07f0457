// The dev-server routes of the applications API: launch, stop, the application's terminals
// and its production build.
#include "net/validate.h"
#include "text/text.h"
#include "vexo/apps/dev_servers.h"
#include "vexo/routers/applications/concerns.h"

namespace vexo::routers::applications {

namespace {

namespace json = boost::json;

// The optional LaunchRequest: an empty body is no body.
json::object launch_request(const net::Request& req) {
  // Both fields may be absent. The range turns a port such as 70000 or -1 into a 422 before
  // anything starts, while the text of mode is left for launch_app to judge.
  const net::Schema schema = {{"port", net::FieldType::Int, false, nullptr, true, 0.0, 65535.0},
                              {"mode", net::FieldType::String, false, nullptr, true}};
  // Both keys are set to null because the launch handler reads them with at(), which throws on a
  // missing key. A body of blanks takes this path too instead of reaching the JSON parser.
  if (halvo::text::trimmed(req.body).empty()) return json::object{{"port", nullptr}, {"mode", nullptr}};
  return net::validate_object(net::parse_json_body(req.body), schema);
}

}  // namespace

net::Router dev_server_routes() {
  net::Router r;
  r.post("/{name}/launch", [](net::Request& req) -> net::awaitable<net::Response> {
    const std::string name = req.path_param("name");
    const json::object body = launch_request(req);
    std::optional<int> port;
    // Null leaves the optional empty, so launch_app has to choose. The cast loses nothing because
    // the schema caps the value at 65535.
    if (const auto& p = body.at("port"); p.is_int64()) port = static_cast<int>(p.as_int64());
    std::optional<std::string> mode;
    if (const auto& m = body.at("mode"); m.is_string()) mode = std::string(m.as_string());
    const apps::LaunchResult res = co_await apps::launch_app(name, port, mode);
    json::object out{{"url", res.url}, {"port", res.port}, {"status", res.status}};
    // The key stays in the answer as null when the result carries no terminal.
    out["terminal_id"] = res.terminal_id ? json::value(*res.terminal_id) : json::value(nullptr);
    co_return net::Response::json(out);
  });
  r.post("/{name}/stop", [](net::Request& req) -> net::awaitable<net::Response> {
    const std::string status = co_await apps::stop_app(req.path_param("name"));
    co_return net::Response::json(json::object{{"status", status}});
  });
  r.get("/{name}/processes", [](net::Request& req) -> net::awaitable<net::Response> {
    json::array list = apps::app_processes(req.path_param("name"));
    co_return net::Response::json(json::object{{"processes", std::move(list)}});
  });
  r.post("/{name}/build", [](net::Request& req) -> net::awaitable<net::Response> {
    const apps::BuildResult res = co_await apps::build_app(req.path_param("name"));
    json::object out{{"status", res.status}};
    // A failed build comes back as a result, not as an HTTP error, so clients must read status and
    // error.
    out["error"] = res.error ? json::value(*res.error) : json::value(nullptr);
    co_return net::Response::json(out);
  });
  return r;
}

}  // namespace vexo::routers::applications
