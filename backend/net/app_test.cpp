// The request path without a network: helpers, route matching, validation, middleware.
#include "net/app.h"
#include "net/runtime.h"
#include "net/validate.h"
#include "testing/log_capture.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

namespace {

using net::App;
using net::Request;
using net::Response;
using net::Router;
namespace json = boost::json;
namespace asio = boost::asio;

// Builds a request as if its head had been parsed. A bad target fails the test but still returns a
// request. The Host value is what the redirect cases expect in their Location headers.
Request make_request(std::string method, std::string_view target, std::string body = {}) {
  Request r;
  r.method = std::move(method);
  EXPECT_TRUE(net::parse_target(target, r)) << target;
  r.headers.add("Host", "testserver");
  r.body = std::move(body);
  return r;
}

// Drives handle() to its end on an io_context of its own. run() returns once the coroutine is
// done, so the references held by the lambdas stay valid throughout. An exception that escapes the
// coroutine is rethrown here, in the caller's thread.
Response run(const App& app, Request req) {
  asio::io_context io;
  std::optional<Response> out;
  std::exception_ptr error;
  asio::co_spawn(
      io, [&]() -> net::awaitable<void> { out = co_await app.handle(req); },
      [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// The text is captured by value because the handler outlives this call: it is kept in the route.
net::Handler reply(std::string text) {
  return [text](Request&) -> net::awaitable<Response> { co_return Response::text(text); };
}

// ---- helpers

TEST(Helpers, PercentDecode) {
  // A plus sign stays as it is here, since only percent escapes are decoded. The %00 case needs an
  // explicit length of 1, because a literal read as a C string would be empty. Cut-off and
  // non-hexadecimal escapes fail.
  struct Case {
    std::string_view in;
    bool ok;
    std::string_view out;
  } cases[] = {
      {"plain", true, "plain"}, {"a%20b", true, "a b"}, {"%2e%2E", true, ".."},
      {"a+b", true, "a+b"},     {"%2F", true, "/"},     {"%00", true, std::string_view("\0", 1)},
      {"%", false, ""},         {"%4", false, ""},      {"ab%", false, ""},
      {"%zz", false, ""},       {"%g0", false, ""},     {"%0g", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(net::percent_decode(c.in, out), c.ok) << c.in;
    // After a failure the content of `out` is left open, so it is compared only on success.
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.in;
    }
  }
}

TEST(Helpers, ParseTarget) {
  Request r;
  // The path keeps its raw and its decoded form. In the query a plus becomes a space and %21 an
  // exclamation mark, so a+b%21 reads "a b!". The empty piece between the two ampersands is
  // dropped, a bare flag gets an empty value, =v gets an empty name, and the broken escape %zz
  // stays as text.
  ASSERT_TRUE(net::parse_target("/a%20b/c?x=1&y=a+b%21&x=2&flag&&z=%zz&=v", r));
  EXPECT_EQ(r.raw_path, "/a%20b/c");
  EXPECT_EQ(r.path, "/a b/c");
  using Q = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(r.query,
            (Q{{"x", "1"}, {"y", "a b!"}, {"x", "2"}, {"flag", ""}, {"z", "%zz"}, {"", "v"}}));
  // With a repeated name the first value wins, though both stay in the list.
  EXPECT_EQ(r.query_param("x"), "1");
  EXPECT_EQ(r.query_param("flag"), "");
  EXPECT_EQ(r.query_param("nope"), std::nullopt);

  // Decoded bytes that are not UTF-8 are replaced, so they can be echoed in JSON.
  Request u;
  // The lone byte ff becomes one U+FFFD. The bytes ed a0 80 would encode a surrogate, which UTF-8
  // does not allow, so they become three, one for each byte. The valid two-byte and four-byte
  // sequences pass unchanged.
  ASSERT_TRUE(net::parse_target("/a%ff%C3%A9?q=%C3%A9&r=%ed%a0%80x&s=%f0%9f%98%80", u));
  EXPECT_EQ(u.path, "/a\xEF\xBF\xBD\xC3\xA9");
  EXPECT_EQ(u.query, (Q{{"q", "\xC3\xA9"},
                        {"r", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},
                        {"s", "\xF0\x9F\x98\x80"}}));

  // A target has to start with a slash, so the absolute and asterisk forms fail. A broken escape
  // in the path is refused as well, unlike the one in the query above.
  for (std::string_view bad : {"", "x", "*", "http://host/x", "/a%zz", "/%"}) {
    Request b;
    EXPECT_FALSE(net::parse_target(bad, b)) << bad;
  }
}

TEST(Helpers, HeadersAreCaseInsensitive) {
  net::Headers h;
  h.add("Content-Type", "a");
  h.add("X-One", "1");
  h.add("x-one", "2");
  EXPECT_EQ(h.get("content-type"), "a");
  EXPECT_EQ(h.get("X-ONE"), "1");
  // set() replaces both entries of that name whatever their case: three entries become two,
  // Content-Type and one X-One.
  h.set("X-one", "3");
  EXPECT_EQ(h.items().size(), 2u);
  EXPECT_EQ(h.get("x-one"), "3");
  h.remove("CONTENT-TYPE");
  EXPECT_FALSE(h.has("Content-Type"));
}

TEST(Helpers, SseEventAndResponses) {
  EXPECT_EQ(net::sse_event("hello"), "data: hello\n\n");
  // A CR LF pair counts as one line break and a lone CR as another, so four pieces give four data
  // lines. A raw break inside a data line would end it early for the receiver.
  EXPECT_EQ(net::sse_event("a\nb\r\nc\rd", "update"),
            "event: update\ndata: a\ndata: b\ndata: c\ndata: d\n\n");
  // Empty text still gives a data line, so the event is not lost.
  EXPECT_EQ(net::sse_event(""), "data: \n\n");

  auto j = Response::json(json::object{{"b", 1}, {"a", 2}}, 201);
  EXPECT_EQ(j.status, 201);
  // Keys are written in insertion order, b before a, not sorted.
  EXPECT_EQ(j.body, R"({"b":1,"a":2})");
  EXPECT_EQ(j.headers.get("content-type"), "application/json");
  EXPECT_EQ(Response::error(404, "Not Found").body, R"({"detail":"Not Found"})");
  EXPECT_EQ(Response::redirect("/x").status, 307);
  EXPECT_EQ(Response::redirect("/x").headers.get("Location"), "/x");
  // The null stream is enough because only the header is read and the stream is not run.
  EXPECT_EQ(Response::sse(nullptr).headers.get("Content-Type"), "text/event-stream; charset=utf-8");

  struct Case {
    const char* file;
    const char* type;
  } types[] = {{"a.mp3", "audio/mpeg"},
               {"a.WAV", "audio/x-wav"},
               {"x.html", "text/html; charset=utf-8"},
               {"x.js", "text/javascript; charset=utf-8"},
               {"x.png", "image/png"},
               {"x.unknown", "application/octet-stream"},
               {"noext", "application/octet-stream"}};
  // The type follows from the name's extension without regard to case, as a.WAV shows. No file is
  // created here, so from_file has to build the response without opening one. Unknown or absent
  // extensions fall back to application/octet-stream.
  for (const auto& c : types)
    EXPECT_EQ(Response::from_file(c.file).headers.get("Content-Type"), c.type) << c.file;
  // A type given by the caller beats the one from the extension.
  EXPECT_EQ(Response::from_file("a.mp3", "x/y").headers.get("Content-Type"), "x/y");

  EXPECT_EQ(net::status_reason(422), "Unprocessable Entity");
  EXPECT_EQ(net::status_reason(431), "Request Header Fields Too Large");
  // A code without a known phrase gives an empty reason instead of an error.
  EXPECT_EQ(net::status_reason(299), "");
}

// ---- routing

TEST(Routing, MatchPath) {
  // A plain parameter needs at least one character and stops at a slash, so /a/ and /a/5/6 fail
  // for /a/{id}. A path parameter may span slashes and be empty, but the slash before it must be
  // there: /f/ matches and /f does not. Text after a parameter is matched too, so a.b.json gives
  // "a.b". A brace that is never closed is ordinary text.
  struct Case {
    const char* tmpl;
    const char* path;
    bool match;
    std::map<std::string, std::string, std::less<>> params;
  } cases[] = {
      {"/a/b", "/a/b", true, {}},
      {"/a/b", "/a/b/", false, {}},
      {"/a/{id}", "/a/5", true, {{"id", "5"}}},
      {"/a/{id}", "/a/", false, {}},
      {"/a/{id}", "/a/5/6", false, {}},
      {"/a/{id}/x/{y}", "/a/1/x/2", true, {{"id", "1"}, {"y", "2"}}},
      {"/f/{p:path}", "/f/a/b/c", true, {{"p", "a/b/c"}}},
      {"/f/{p:path}", "/f/", true, {{"p", ""}}},
      {"/f/{p:path}", "/f", false, {}},
      {"/{name}.json", "/agent.json", true, {{"name", "agent"}}},
      {"/{name}.json", "/a.b.json", true, {{"name", "a.b"}}},
      {"/ws/recap/{channel}", "/ws/recap/mic", true, {{"channel", "mic"}}},
      {"/", "/", true, {}},
      {"/", "", false, {}},
      {"/settings", "/settings/", false, {}},
      {"/settings", "/setting", false, {}},
      {"/a{b", "/a{b", true, {}},
      {"/a{b", "/ab", false, {}},
      {"/x/{id}", "/y/1", false, {}},
  };
  for (const auto& c : cases) {
    // A fresh map for each case, compared only after a match, because a failed match may leave
    // some parameters behind.
    std::map<std::string, std::string, std::less<>> params;
    EXPECT_EQ(net::match_path(c.tmpl, c.path, params), c.match) << c.tmpl << " " << c.path;
    if (c.match) {
      EXPECT_EQ(params, c.params) << c.tmpl << " " << c.path;
    }
  }
}

// Sets up an app whose routes overlap on purpose, so the cases below show which one wins. The
// order of the registrations is part of the test: moving a line can change the expected answers.
class RoutingTable : public ::testing::Test {
 protected:
  void SetUp() override {
    Router items("/api/items");
    items.get("/{id}", [](Request& r) -> net::awaitable<Response> {
      co_return Response::text("item:" + r.path_param("id"));
    });
    items.get("/special", reply("special"));  // never reached: the parameter route comes first
    // An empty path under the router's prefix is the prefix itself, /api/items.
    items.post("", reply("create"));
    Router misc;
    misc.get("/files/{p:path}", [](Request& r) -> net::awaitable<Response> {
      co_return Response::text("path:" + r.path_param("p"));
    });
    misc.get("/users/{uid}/posts/{pid}", [](Request& r) -> net::awaitable<Response> {
      co_return Response::text(r.path_param("uid") + "," + r.path_param("pid"));
    });
    // A first segment that is a parameter: such a route and the literal ones keep their order.
    misc.get("/de/about", reply("de-literal"));
    misc.get("/{lang}/about", [](Request& r) -> net::awaitable<Response> {
      co_return Response::text("about:" + r.path_param("lang"));
    });
    misc.get("/en/about", reply("en-literal"));  // never reached: the parameter route comes first
    misc.get("/slash/", reply("slash"));
    misc.get("/noslash", reply("noslash"));
    // Two methods on one path: a GET there has to list both in Allow, in this order.
    misc.put("/multi", reply("put"));
    misc.del("/multi", reply("delete"));
    // The co_return after the throw is not reached, but it makes the lambda a coroutine, so the
    // exception comes out when dispatch awaits the handler. The header set on the error has to
    // reach the response.
    misc.get("/teapot", [](Request&) -> net::awaitable<Response> {
      net::HttpError e(418, "short and stout");
      e.headers().set("X-Kind", "teapot");
      throw e;
      co_return Response::empty();
    });
    // The exception text must stay out of the answer; the case below expects the general message.
    misc.get("/boom", [](Request&) -> net::awaitable<Response> {
      throw std::runtime_error("secret internals");
      co_return Response::empty();
    });
    misc.post("/json",
              [](Request& r) -> net::awaitable<Response> { co_return Response::json(r.json()); });
    misc.websocket("/ws", [](net::WebSocketPtr, Request&) -> net::awaitable<void> { co_return; });
    Router later;
    // Registration order also holds across routers: /api/items/{id} was included earlier and takes
    // this path, so the answer is item:fixed.
    later.get("/api/items/fixed", reply("fixed-later"));
    app.include(items);
    app.include(misc);
    app.include(later);
  }
  App app;
};

// Sends each target through the whole app and compares the status and, where given, the body and
// one header. It covers route order, decoded parameters, 405 with its Allow list, slash redirects
// and errors thrown by handlers.
TEST_F(RoutingTable, Dispatch) {
  // Some answers need a word. The path a%2Fb is decoded before matching, so it holds a slash that
  // {id} cannot span: 404. /files redirects because its path parameter accepts nothing after the
  // slash. /noslash/ redirects a POST too, although only GET exists there, and keeps the query.
  // /ws is 404 because plain requests pass over WebSocket routes, and / has no other form to
  // redirect to.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;  // nullptr: not checked
    const char* header = nullptr;
    const char* header_value = nullptr;
  } cases[] = {
      {"GET", "/api/items/5", 200, "item:5"},
      {"GET", "/api/items/special", 200, "item:special"},
      {"GET", "/api/items/fixed", 200, "item:fixed"},
      {"GET", "/api/items/a%20b", 200, "item:a b"},
      {"GET", "/api/items/a%2Fb", 404, R"({"detail":"Not Found"})"},
      {"POST", "/api/items", 200, "create"},
      {"GET", "/api/items", 405, R"({"detail":"Method Not Allowed"})", "Allow", "POST"},
      {"DELETE", "/api/items/5", 405, R"({"detail":"Method Not Allowed"})", "Allow", "GET"},
      {"GET", "/multi", 405, nullptr, "Allow", "PUT, DELETE"},
      {"DELETE", "/multi", 200, "delete"},
      {"HEAD", "/api/items/5", 200, "item:5"},
      {"GET", "/files/a/b/c.txt", 200, "path:a/b/c.txt"},
      {"GET", "/files/", 200, "path:"},
      {"GET", "/files", 307, "", "Location", "http://testserver/files/"},
      {"GET", "/users/1/posts/2", 200, "1,2"},
      {"GET", "/users/1/posts", 404, nullptr},
      {"GET", "/slash", 307, "", "Location", "http://testserver/slash/"},
      {"GET", "/slash/", 200, "slash"},
      {"GET", "/noslash/?x=1&y=2", 307, "", "Location", "http://testserver/noslash?x=1&y=2"},
      {"POST", "/noslash/", 307, nullptr, "Location", "http://testserver/noslash"},
      {"GET", "/de/about", 200, "de-literal"},
      {"GET", "/en/about", 200, "about:en"},
      {"GET", "/it/about", 200, "about:it"},
      {"POST", "/de/about", 405, nullptr, "Allow", "GET"},
      {"GET", "/it/about/", 307, "", "Location", "http://testserver/it/about"},
      {"GET", "/nothing", 404, R"({"detail":"Not Found"})"},
      {"GET", "/", 404, R"({"detail":"Not Found"})"},
      {"GET", "/ws", 404, nullptr},
      {"GET", "/teapot", 418, R"({"detail":"short and stout"})", "X-Kind", "teapot"},
      {"GET", "/boom", 500, R"({"detail":"Internal Server Error"})"},
      {"POST", "/json", 422, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // Only the POST to /json gets a body, and a malformed one: r.json() must answer 422 instead of
    // the 500 of an ordinary exception.
    Response r =
        run(app,
            make_request(
                c.method, c.target,
                c.method == std::string("POST") && c.target == std::string("/json") ? "{bad" : ""));
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.header) {
      EXPECT_EQ(r.headers.get(c.header), c.header_value);
    }
  }
}

TEST_F(RoutingTable, WebSocketLookupRunsTheGuardFirst) {
  std::optional<Response> refusal;
  auto up = make_request("GET", "/ws");
  up.is_websocket_upgrade = true;
  EXPECT_NE(app.find_websocket(up, refusal), nullptr);
  EXPECT_FALSE(refusal);

  // An ordinary route does not count for an upgrade. The refusal is 403, not the 404 of a plain
  // request.
  auto unknown = make_request("GET", "/api/items/5");
  EXPECT_EQ(app.find_websocket(unknown, refusal), nullptr);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 403);

  // Set only now, so the lookups above ran without a guard.
  app.set_upgrade_guard([](const Request& r) -> std::optional<Response> {
    if (r.query_param("token") == "good") return std::nullopt;
    return Response::error(401, "bad token");
  });
  auto bad = make_request("GET", "/ws?token=bad");
  EXPECT_EQ(app.find_websocket(bad, refusal), nullptr);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 401);
  auto bad_unknown = make_request("GET", "/nowhere");
  EXPECT_EQ(app.find_websocket(bad_unknown, refusal), nullptr);
  EXPECT_EQ(refusal->status, 401);  // the guard answers before the lookup
  // `refusal` still holds the 401 of the call before; the lookup clears it and returns the
  // handler.
  auto good = make_request("GET", "/ws?token=good");
  EXPECT_NE(app.find_websocket(good, refusal), nullptr);
}

// Adds an admission check to a parameter route and looks up four targets. The check decides from
// the name in the path, and its refusal or exception has to come back as a response with no
// handler.
TEST(Routing, WebSocketAdmissionSeesThePathAndRefusesBeforeTheHandler) {
  App app;
  Router r;
  r.websocket(
      "/room/{name}", [](net::WebSocketPtr, Request&) -> net::awaitable<void> { co_return; },
      [](const Request& req) -> std::optional<Response> {
        // at() throws when the name is absent, so this relies on find_websocket storing the path
        // parameters before it calls the check.
        const auto& name = req.path_params.at("name");
        if (name == "open") return std::nullopt;
        if (name == "boom") throw std::runtime_error("internals");
        return Response::error(403, "unknown room '" + name + "'");
      });
  app.include(r);
  // The name is compared exactly, so Open is refused with the check's own message. The exception
  // for boom turns into a general 500 without its text. /room does not match the template, so the
  // check does not run and the answer is the plain 403.
  struct Case {
    const char* target;
    int status;  // 0: admitted
    const char* body;
  } cases[] = {
      {"/room/open", 0, ""},
      {"/room/Open", 403, R"({"detail":"unknown room 'Open'"})"},
      {"/room/boom", 500, R"({"detail":"Internal Server Error"})"},
      {"/room", 403, R"({"detail":"Forbidden"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::optional<Response> refusal;
    auto up = make_request("GET", c.target);
    up.is_websocket_upgrade = true;
    const auto* handler = app.find_websocket(up, refusal);
    if (c.status == 0) {
      EXPECT_NE(handler, nullptr);
      EXPECT_FALSE(refusal);
      continue;
    }
    EXPECT_EQ(handler, nullptr);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, c.status);
    EXPECT_EQ(refusal->body, c.body);
  }
}

// Two layers write to one log as the request goes in and the response comes out, so the log shows
// the nesting. The first one added has to be the outermost.
TEST(Middleware, OrderShortCircuitAndErrorsPassBack) {
  App app;
  std::vector<std::string> log;
  app.use([&](Request& r, const net::Next& next) -> net::awaitable<Response> {
    log.push_back("outer-in");
    Response res = co_await next(r);
    log.push_back("outer-out " + std::to_string(res.status));
    // Set after `next` returns, so finding this header proves that the response passed back
    // through the outer layer.
    res.headers.set("X-Outer", "1");
    co_return res;
  });
  app.use([&](Request& r, const net::Next& next) -> net::awaitable<Response> {
    log.push_back("inner-in");
    // Answers without calling `next`: neither the handler nor "inner-out" is logged, while the
    // outer layer still sees the 401.
    if (r.header("X-Deny")) co_return Response::error(401, "denied");
    Response res = co_await next(r);
    log.push_back("inner-out");
    co_return res;
  });
  Router router;
  router.get("/ok", [&](Request&) -> net::awaitable<Response> {
    log.push_back("handler");
    co_return Response::text("ok");
  });
  router.get("/boom", [&](Request&) -> net::awaitable<Response> {
    throw std::logic_error("x");
    co_return Response::empty();
  });
  app.include(router);

  auto r = run(app, make_request("GET", "/ok"));
  EXPECT_EQ(r.body, "ok");
  EXPECT_EQ(log, (std::vector<std::string>{"outer-in", "inner-in", "handler", "inner-out",
                                           "outer-out 200"}));

  log.clear();
  auto denied_req = make_request("GET", "/ok");
  denied_req.headers.add("x-deny", "1");
  r = run(app, denied_req);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.headers.get("X-Outer"), "1");
  EXPECT_EQ(log, (std::vector<std::string>{"outer-in", "inner-in", "outer-out 401"}));

  // Errors of the routes are answers that every layer still sees.
  for (auto [target, status] : {std::pair{"/boom", 500}, std::pair{"/missing", 404}}) {
    log.clear();
    // dispatch turns the exception and the missing route into responses before returning, so the
    // outer layer resumes normally and can add its header.
    r = run(app, make_request("GET", target));
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.headers.get("X-Outer"), "1") << target;
  }

  // A middleware that throws still yields an answer.
  App bad;
  // This exception leaves the chain itself, beyond dispatch, so the outer catch in handle has to
  // make the 500.
  bad.use([](Request&, const net::Next&) -> net::awaitable<Response> {
    throw std::runtime_error("middleware");
    co_return Response::empty();
  });
  EXPECT_EQ(run(bad, make_request("GET", "/x")).body, R"({"detail":"Internal Server Error"})");
}

// ---- runtime

// A deadline that cancels a caller while its blocking work runs: the work finishes, the caller
// resumes, and the process goes on (the pool thread must not see the cancellation).
TEST(Runtime, OffloadOutlivesACancelledCaller) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The pool thread writes this flag while the test's thread reads it later, hence the atomic.
  std::atomic<bool> finished{false};
  std::string outcome;
  // The work goes on until the deadline has passed.
  std::promise<void> deadline_passed;
  // Setting the promise releases the blocked work. That fixes the order: the work cannot finish
  // before the deadline has fired, however the threads are scheduled.
  const std::shared_future<void> passed = deadline_passed.get_future().share();
  auto caller = [](std::atomic<bool>& finished, std::string& outcome,
                   std::promise<void>& deadline_passed,
                   const std::shared_future<void>& passed) -> net::awaitable<void> {
    // Captured by reference: g++ 12 destroys a non-trivial capture twice inside offload.
    auto work = net::offload([&finished, &passed] {
      passed.wait();
      finished = true;
      return 1;
    });
    // This closure is a temporary that is gone before the coroutine first runs, so the promise
    // comes in as a parameter, which the coroutine frame keeps, and not as a capture.
    auto deadline = [](std::promise<void>& passed) -> net::awaitable<void> {
      co_await net::sleep_for(std::chrono::milliseconds(1));
      passed.set_value();
    }(deadline_passed);
    // The operator waits for the first side to succeed and cancels the other. Index 0 would mean
    // the work won and index 1 the deadline; the work is blocked until the deadline, so 1 is
    // expected.
    auto r = co_await (std::move(work) || std::move(deadline));
    outcome = r.index() == 0 ? "work" : "deadline";
  };
  net::spawn("deadline", caller(finished, outcome, deadline_passed, passed));
  net::io().run();
  // Once run() has returned for lack of work, the context stays stopped. Without the restart the
  // next test that uses the same context would run nothing.
  net::io().restart();
  // True only if the work went on to its end after its caller had been cancelled.
  EXPECT_TRUE(finished);
  EXPECT_EQ(outcome, "deadline");
}

// Runs two tasks on the shared context: one that uses the pool, catches an error from it and
// sleeps, and one that fails. The failure must be logged under the task's name and must not
// disturb the other task.
TEST(Runtime, SpawnOffloadAndSleep) {
  // Held in an optional so that the capture can be ended before the checks; its text is copied out
  // first.
  auto logs = std::make_optional<halvo::testing::LogCapture>();
  std::vector<std::string> steps;
  net::spawn("worker", [&]() -> net::awaitable<void> {
    steps.push_back(std::to_string(co_await net::offload([] { return 6 * 7; })));
    try {
      // The exception is thrown on a pool thread but has to arrive at this co_await, where the
      // coroutine can catch it.
      co_await net::offload([]() -> int { throw std::runtime_error("from the pool"); });
    } catch (const std::runtime_error& e) {
      steps.push_back(e.what());
    }
    co_await net::sleep_for(std::chrono::milliseconds(1));
    steps.push_back("slept");
  }());
  net::spawn("boom", []() -> net::awaitable<void> {
    throw std::runtime_error("bad input");
    co_return;
  }());
  net::io().run();
  net::io().restart();
  const std::string logged = logs->text();
  logs.reset();

  EXPECT_EQ(steps, (std::vector<std::string>{"42", "from the pool", "slept"}));
  EXPECT_NE(logged.find("Task boom failed: bad input"), std::string::npos) << logged;
  // The worker caught its own exception, so its name must not appear in the log.
  EXPECT_EQ(logged.find("worker"), std::string::npos);
  EXPECT_LE(net::system_now() - std::chrono::system_clock::now(), std::chrono::seconds(1));
}

// ---- validation

TEST(Validation, BodyTable) {
  using net::Field;
  using net::FieldType;
  // After the name and type come whether the field is required, its default, and whether null is
  // accepted. An absent `count` becomes 7, while an explicit null stays null. `strict` refuses an
  // explicit null, although it also reads as null when absent.
  const net::Schema schema = {
      {"name", FieldType::String, true},
      {"count", FieldType::Int, false, 7},
      {"ratio", FieldType::Number, false},
      {"flag", FieldType::Bool, false, false},
      {"meta", FieldType::Object, false},
      {"tags", FieldType::Array, false},
      {"strict", FieldType::Int, false, nullptr, false},
  };
  // Accepted bodies show the conversions: "5", 5.0 and true give the integers 5, 5 and 1, "yes"
  // and 1 give true, and unknown keys are kept. Strings are not converted to, so the name 123 is
  // refused. An empty body and a bare null count as missing, but three blanks are invalid JSON.
  // For invalid JSON the location carries an offset: 3 for {} x, where the extra text starts.
  struct Case {
    std::string body;
    std::string expected;  // the validated object, or the 422 detail list
    bool ok;
  } cases[] = {
      {R"({"name":"a"})",
       R"({"name":"a","count":7,"ratio":null,"flag":false,"meta":null,"tags":null,"strict":null})",
       true},
      {R"({"name":"a","count":"5","ratio":"1.5","flag":"yes","extra":1,"strict":3})",
       R"({"name":"a","count":5,"ratio":1.5,"flag":true,"extra":1,"strict":3,"meta":null,"tags":null})",
       true},
      {R"({"name":"a","count":5.0,"ratio":2,"flag":1,"meta":{},"tags":[],"count2":0})",
       R"({"name":"a","count":5,"ratio":2.0,"flag":true,"meta":{},"tags":[],"count2":0,"strict":null})",
       true},
      {R"({"name":"a","count":true,"flag":"OFF"})",
       R"({"name":"a","count":1,"flag":false,"ratio":null,"meta":null,"tags":null,"strict":null})",
       true},
      {R"({"name":"a","count":null})",
       R"({"name":"a","count":null,"ratio":null,"flag":false,"meta":null,"tags":null,"strict":null})",
       true},
      {R"({"other":1})",
       R"([{"type":"missing","loc":["body","name"],"msg":"Field required","input":{"other":1}}])",
       false},
      {R"({"name":123})",
       R"([{"type":"string_type","loc":["body","name"],"msg":"Input should be a valid string","input":123}])",
       false},
      {R"({"name":null})",
       R"([{"type":"string_type","loc":["body","name"],"msg":"Input should be a valid string","input":null}])",
       false},
      {R"({"name":"a","count":"abc"})",
       R"([{"type":"int_parsing","loc":["body","count"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"abc"}])",
       false},
      {R"({"name":"a","count":5.5})",
       R"([{"type":"int_from_float","loc":["body","count"],"msg":"Input should be a valid integer, got a number with a fractional part","input":5.5}])",
       false},
      {R"({"name":"a","count":[1]})",
       R"([{"type":"int_type","loc":["body","count"],"msg":"Input should be a valid integer","input":[1]}])",
       false},
      {R"({"name":"a","strict":null})",
       R"([{"type":"int_type","loc":["body","strict"],"msg":"Input should be a valid integer","input":null}])",
       false},
      {R"({"name":"a","flag":"maybe"})",
       R"([{"type":"bool_parsing","loc":["body","flag"],"msg":"Input should be a valid boolean, unable to interpret input","input":"maybe"}])",
       false},
      {R"({"name":"a","flag":2})",
       R"([{"type":"bool_parsing","loc":["body","flag"],"msg":"Input should be a valid boolean, unable to interpret input","input":2}])",
       false},
      {R"({"name":"a","flag":{}})",
       R"([{"type":"bool_type","loc":["body","flag"],"msg":"Input should be a valid boolean","input":{}}])",
       false},
      {R"({"name":"a","ratio":"x"})",
       R"([{"type":"float_parsing","loc":["body","ratio"],"msg":"Input should be a valid number, unable to parse string as a number","input":"x"}])",
       false},
      {R"({"name":"a","ratio":[]})",
       R"([{"type":"float_type","loc":["body","ratio"],"msg":"Input should be a valid number","input":[]}])",
       false},
      {R"({"name":"a","meta":[1]})",
       R"([{"type":"dict_type","loc":["body","meta"],"msg":"Input should be a valid dictionary","input":[1]}])",
       false},
      {R"({"name":"a","tags":"x"})",
       R"([{"type":"list_type","loc":["body","tags"],"msg":"Input should be a valid list","input":"x"}])",
       false},
      // Every problem, in the order of the schema.
      {R"({"count":"x","tags":{}})",
       R"([{"type":"missing","loc":["body","name"],"msg":"Field required","input":{"count":"x","tags":{}}},)"
       R"({"type":"int_parsing","loc":["body","count"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"x"},)"
       R"({"type":"list_type","loc":["body","tags"],"msg":"Input should be a valid list","input":{}}])",
       false},
      {R"([1,2])",
       R"([{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":[1,2]}])",
       false},
      {R"("text")",
       R"([{"type":"model_attributes_type","loc":["body"],"msg":"Input should be a valid dictionary or object to extract fields from","input":"text"}])",
       false},
      {"", R"([{"type":"missing","loc":["body"],"msg":"Field required","input":null}])", false},
      {"null", R"([{"type":"missing","loc":["body"],"msg":"Field required","input":null}])", false},
      {R"({"a": )",
       R"([{"type":"json_invalid","loc":["body",6],"msg":"JSON decode error","input":{},"ctx":{"error":"Expecting value"}}])",
       false},
      {R"({} x)",
       R"([{"type":"json_invalid","loc":["body",3],"msg":"JSON decode error","input":{},"ctx":{"error":"Extra data"}}])",
       false},
      {R"([1,])",
       R"([{"type":"json_invalid","loc":["body",3],"msg":"JSON decode error","input":{},"ctx":{"error":"Expecting value"}}])",
       false},
      {"   ",
       R"([{"type":"json_invalid","loc":["body",3],"msg":"JSON decode error","input":{},"ctx":{"error":"Expecting value"}}])",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Request req;
    req.body = c.body;
    // Both outcomes check c.ok, so a body wrongly accepted fails in the first branch and one
    // wrongly refused fails in the second.
    try {
      json::object out = net::validate_body(req, schema);
      EXPECT_TRUE(c.ok);
      // Compared as values, since equality of JSON objects ignores key order; the expected texts
      // list their keys in differing orders.
      EXPECT_EQ(json::value(out), json::parse(c.expected)) << json::serialize(out);
    } catch (const net::HttpError& e) {
      EXPECT_FALSE(c.ok);
      EXPECT_EQ(e.status(), 422);
      EXPECT_EQ(e.detail(), json::parse(c.expected)) << json::serialize(e.detail());
      // The wire form keeps the key order of the framework's answers.
      if (!c.ok) {
        // The expected text is parsed and written again, so both sides use the same number format
        // and spacing while the key order still has to agree.
        EXPECT_EQ(json::serialize(e.detail()), json::serialize(json::parse(c.expected)));
      }
    }
  }
}

// Checks the edges of 64-bit integers and of the bounds in the schema, where going through a
// double would give a wrong answer.
TEST(Validation, IntegersOutsideTheirRange) {
  using net::FieldType;
  // The last two values are the lower and upper bound: `count` starts at 0, `pct` runs from 0 to
  // 1, and `big` has only an upper bound, 2^53.
  const net::Schema schema = {
      {"n", FieldType::Int, false},
      {"count", FieldType::Int, false, nullptr, true, 0.0},
      {"pct", FieldType::Number, false, nullptr, true, 0.0, 1.0},
      {"big", FieldType::Int, false, nullptr, true, std::nullopt, 9007199254740992.0},
  };
  // The part shared by the refusals above 2^63 - 1. Each case adds the opening brace and its own
  // input; unlike the schema's bounds, this limit comes without a ctx entry.
  constexpr const char* kTooLarge =
      R"("type":"less_than_equal","loc":["body","n"],"msg":"Input should be less than or equal to 9223372036854775807")";
  // Numbers above the range are refused as less_than_equal, while numbers below it and strings out
  // of range give int_parsing_size. Forms with a point or exponent count by their exact value:
  // -92233720368547758.08e2 is exactly -2^63 and is kept. For `big`, 9007199254740993 is 2^53 + 1,
  // which a double would round to the bound itself and let through.
  struct Case {
    std::string body;
    std::string expected;  // the value of `n`/`count`/`pct` kept, or the 422 detail's first entry
  } cases[] = {
      {R"({"n":9223372036854775807})", "9223372036854775807"},
      {R"({"n":-9223372036854775808})", "-9223372036854775808"},
      {R"({"n":9223372036854775808})", std::string("{") + kTooLarge + R"(,"input":9223372036854775808})"},
      {R"({"n":18446744073709551615})", std::string("{") + kTooLarge + R"(,"input":18446744073709551615})"},
      {R"({"n":1e19})", std::string("{") + kTooLarge + R"(,"input":1E19})"},
      {R"({"n":1e300})", std::string("{") + kTooLarge + R"(,"input":1E300})"},
      {R"({"n":"9223372036854775808"})",
       R"({"type":"int_parsing_size","loc":["body","n"],"msg":"Unable to parse input string as an integer, exceeded maximum size","input":"9223372036854775808"})"},
      {R"({"n":-1e19})",
       R"({"type":"int_parsing_size","loc":["body","n"],"msg":"Unable to parse input string as an integer, exceeded maximum size","input":-1E19})"},
      // Past -2^63 by less than a double can tell: judged on the text, not the rounded value.
      {R"({"n":-9223372036854775809})",
       R"({"type":"int_parsing_size","loc":["body","n"],"msg":"Unable to parse input string as an integer, exceeded maximum size","input":-9.223372036854776E18})"},
      {R"({"n":-9223372036854775808.5})",
       R"({"type":"int_parsing_size","loc":["body","n"],"msg":"Unable to parse input string as an integer, exceeded maximum size","input":-9.223372036854776E18})"},
      {R"({"n":-9223372036854776833})",
       R"({"type":"int_parsing_size","loc":["body","n"],"msg":"Unable to parse input string as an integer, exceeded maximum size","input":-9.223372036854776E18})"},
      {R"({"n":"-9223372036854775809"})",
       R"({"type":"int_parsing_size","loc":["body","n"],"msg":"Unable to parse input string as an integer, exceeded maximum size","input":"-9223372036854775809"})"},
      {R"({"n":"-9223372036854775809.000"})",
       R"({"type":"int_parsing_size","loc":["body","n"],"msg":"Unable to parse input string as an integer, exceeded maximum size","input":"-9223372036854775809.000"})"},
      {R"({"n":9223372036854775808.0})", std::string("{") + kTooLarge + R"(,"input":9.223372036854776E18})"},
      // Exactly the bounds, in the forms a double would round.
      {R"({"n":-9223372036854775808.0})", "-9223372036854775808"},
      {R"({"n":-92233720368547758.08e2})", "-9223372036854775808"},
      {R"({"n":9223372036854775807.000})", "9223372036854775807"},
      {R"({"n":9.223372036854775807E18})", "9223372036854775807"},
      {R"({"count":0})", "0"},
      {R"({"count":-1})",
       R"({"type":"greater_than_equal","loc":["body","count"],"msg":"Input should be greater than or equal to 0","input":-1,"ctx":{"ge":0}})"},
      {R"({"count":"-5"})",
       R"({"type":"greater_than_equal","loc":["body","count"],"msg":"Input should be greater than or equal to 0","input":"-5","ctx":{"ge":0}})"},
      // A bound beyond a double's exact integers is compared exactly.
      {R"({"big":9007199254740992})", "9007199254740992"},
      {R"({"big":9007199254740993})",
       R"({"type":"less_than_equal","loc":["body","big"],"msg":"Input should be less than or equal to 9007199254740992","input":9007199254740993,"ctx":{"le":9007199254740992}})"},
      {R"({"pct":1.5})",
       R"({"type":"less_than_equal","loc":["body","pct"],"msg":"Input should be less than or equal to 1","input":1.5E0,"ctx":{"le":1E0}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Request req;
    req.body = c.body;
    try {
      json::object out = net::validate_body(req, schema);
      // Fields absent from the body come back as null, so the first one that is not null is the
      // one under test. The single `pct` case is refused and does not get here.
      const auto key = !out.at("n").is_null() ? "n" : !out.at("big").is_null() ? "big" : "count";
      EXPECT_EQ(json::serialize(out.at(key)), c.expected);
      // The result has to be a stored integer even if the body wrote it with a fraction or an
      // exponent, as in 9223372036854775807.000.
      EXPECT_TRUE(out.at(key).is_int64());
    } catch (const net::HttpError& e) {
      EXPECT_EQ(e.status(), 422);
      // Compared as text, so the key order and the written form of the numbers count too, for
      // example 1.5E0.
      EXPECT_EQ(json::serialize(e.detail().at(0)), c.expected);
    }
  }
}

// Reads typed values from the query string: present, absent with and without a default, and
// malformed. The errors have the same shape as those for bodies, but their location starts with
// "query".
TEST(Validation, QueryParameters) {
  auto req = make_request("GET", "/x?n=12&bad=1.5&b=true&nb=maybe&s=");
  EXPECT_EQ(net::query_int(req, "n", 0), 12);
  EXPECT_EQ(net::query_int(req, "absent", 3), 3);
  // Without a default, an absent parameter is reported as no value, not as 0 or an error.
  EXPECT_EQ(net::query_int(req, "absent"), std::nullopt);
  EXPECT_TRUE(net::query_bool(req, "b", false));
  EXPECT_TRUE(net::query_bool(req, "absent", true));
  EXPECT_EQ(net::query_string(req, "s"), "");
  // A parameter that is present but empty satisfies the requirement; only a missing one is
  // refused.
  EXPECT_EQ(net::query_required(req, "s"), "");

  // Returns the serialized detail of the error that `f` throws. If nothing is thrown, the text "no
  // error" makes the comparison fail with a readable message.
  auto detail_of = [](auto f) {
    try {
      f();
    } catch (const net::HttpError& e) {
      EXPECT_EQ(e.status(), 422);
      return json::serialize(e.detail());
    }
    return std::string("no error");
  };
  // The default does not cover up a malformed value: it stands in only for an absent one. Query
  // values are text, so 1.5 fails as an unparsable string, where the number 5.5 in a body gives
  // int_from_float.
  EXPECT_EQ(
      detail_of([&] { net::query_int(req, "bad", 0); }),
      R"([{"type":"int_parsing","loc":["query","bad"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"1.5"}])");
  EXPECT_EQ(
      detail_of([&] { net::query_bool(req, "nb", false); }),
      R"([{"type":"bool_parsing","loc":["query","nb"],"msg":"Input should be a valid boolean, unable to interpret input","input":"maybe"}])");
  EXPECT_EQ(detail_of([&] { net::query_required(req, "q"); }),
            R"([{"type":"missing","loc":["query","q"],"msg":"Field required","input":null}])");
}

}  // namespace
