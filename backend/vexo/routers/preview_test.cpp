// The preview proxy: its address parsing and page rewriting, and its fetches from a real
// loop-back server standing in for a dev server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/server.h"
#include "testing/run_io.h"
#include "vexo/routers/preview.h"
#include "vexo/routers/routers.h"
#include "vexo/routers/test_support.h"

namespace vexo::routers {
namespace {

namespace ts = test_support;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(PreviewAddress, TakesThePlainOrEncodedOriginAndOnlyLocalHosts) {
  struct Case {
    std::string raw;
    std::optional<std::string> origin, path;
    std::uint16_t port = 0;
  };
  const Case cases[] = {
      {"/api/preview/http://localhost:5173/about", "http://localhost:5173", "/about", 5173},
      {"/api/preview/http://localhost:5173", "http://localhost:5173", "/", 5173},
      {"/api/preview/http%3A%2F%2Flocalhost%3A5173/src/main.js", "http://localhost:5173",
       "/src/main.js", 5173},
      {"/api/preview/http%3A%2F%2F127.0.0.1%3A8080", "http://127.0.0.1:8080", "/", 8080},
      {"/api/preview/http://LocalHost:3000/a%20b", "http://LocalHost:3000", "/a%20b", 3000},
      {"/api/preview/http://localhost/", "http://localhost", "/", 80},
      {"/api/preview/https://localhost:8443/x", "https://localhost:8443", "/x", 8443},
      {"/api/preview/http://me@localhost:5173/", "http://localhost:5173", "/", 5173},
      {"/api/preview/http://example.com/", std::nullopt, std::nullopt},
      {"/api/preview/http://localhost:5173@example.com/", std::nullopt, std::nullopt},
      {"/api/preview/http%3A%2F%2Fexample.com%3A80/", std::nullopt, std::nullopt},
      {"/api/preview/http%3A%2F%2Flocalhost%3A5173%2Fsneak/x", std::nullopt, std::nullopt},
      {"/api/preview/ftp://localhost/", std::nullopt, std::nullopt},
      {"/api/preview/localhost:5173/", std::nullopt, std::nullopt},
      {"/api/preview/http://[::1]:5173/", std::nullopt, std::nullopt},
      {"/api/preview/http://localhost:99999/", std::nullopt, std::nullopt},
      {"/api/preview/http://localhost:/", "http://localhost:", "/", 80},
      {"/api/preview/http:///x", std::nullopt, std::nullopt},
      {"/api/preview/", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto t = _parse_proxy_path(c.raw, "");
    ASSERT_EQ(t.has_value(), c.origin.has_value()) << c.raw;
    if (!t) continue;
    EXPECT_EQ(t->origin, *c.origin) << c.raw;
    EXPECT_EQ(t->path, *c.path) << c.raw;
    EXPECT_EQ(t->port, c.port) << c.raw;
  }
  // Without the prefix in the raw path, the decoded parameter is read.
  const auto t = _parse_proxy_path("/elsewhere", "http://127.0.0.1:4000/p");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->origin, "http://127.0.0.1:4000");
  EXPECT_EQ(t->path, "/p");
}

TEST(PreviewPage, RootRelativeValuesComeBackThroughTheProxyAndTheInspectorGoesInTheHead) {
  const std::string base = proxy_base("http://localhost:5173");
  EXPECT_EQ(base, "/api/preview/http%3A%2F%2Flocalhost%3A5173");
  struct Case {
    std::string in, out;
  };
  const std::string b = base;
  const Case cases[] = {
      {R"(<script src="/assets/app.js">)", R"(<script src=")" + b + R"(/assets/app.js">)"},
      {R"(<a href='//cdn.x/y'>)", R"(<a href=')" + b + R"(//cdn.x/y'>)"},
      {R"(<form action = "/f">)", R"(<form action = ")" + b + R"(/f">)"},
      {"<img src=\n'/i.png'>", "<img src=\n'" + b + "/i.png'>"},
      {R"(<script src="app.js"><a href="http://localhost:5173/x">)",
       R"(<script src="app.js"><a href="http://localhost:5173/x">)"},
      {R"(<img data-src="/lazy.png" xhref="/no">)", R"(<img data-src="/lazy.png" xhref="/no">)"},
      {R"(<a HREF="/upper">)", R"(<a HREF="/upper">)"},
      {R"(<a href=/unquoted>)", R"(<a href=/unquoted>)"},
      {R"(<link href="/a.css"><script src='/b.js'></script>)",
       R"(<link href=")" + b + R"(/a.css"><script src=')" + b + R"(/b.js'></script>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_page(c.in, base), c.out) << c.in;

  const std::string page = rewrite_page("<html><head><title>t</title></head><body></head></body>", base);
  const std::string script = "<script>" + inspector_script() + "</script>";
  EXPECT_EQ(page, "<html><head><title>t</title>" + script + "</head><body></head></body>");
  EXPECT_THAT(inspector_script(), HasSubstr("__vexoInspectorBootstrap"));
  EXPECT_EQ(rewrite_page("<p>no head</p>", base), "<p>no head</p>");
}

// A dev server on a free loop-back port, its answers by path.
class PreviewProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::reset_process_state();
    net::Router r;
    const auto serve = [this](net::Request& req) -> net::awaitable<net::Response> {
      seen_.push_back(req.target);
      co_return answer(req);
    };
    r.get("/", serve);
    r.get("/{rest:path}", serve);
    dev_.include(r);
    server_ = std::make_unique<net::Server>(net::io(), dev_);
    port_ = server_->listen("127.0.0.1", 0);
    server_->start();
    // A port of this machine that nothing listens on.
    net::Server closed(net::io(), dev_);
    closed_port_ = closed.listen("127.0.0.1", 0);
    set_own_ports(static_cast<std::uint16_t>(port_ + 1), static_cast<std::uint16_t>(port_ + 2));
    proxy_.include(preview_origin_router());
    api_.include(preview_router());
  }
  void TearDown() override {
    server_->stop();
    set_own_ports(0, 0);
    halvo::testing::run_io_for(std::chrono::milliseconds(5));
  }

  net::Response answer(const net::Request& req) {
    const std::string& p = req.path;
    if (p == "/page") {
      net::Response res = net::Response::html(
          "<html><head></head><body><script src=\"/assets/app.js\"></script></body></html>");
      res.headers.set("X-Frame-Options", "DENY");
      res.headers.set("Content-Security-Policy", "frame-ancestors 'none'");
      res.headers.set("Service-Worker-Allowed", "/");
      res.headers.add("Set-Cookie", "a=1");
      res.headers.add("Set-Cookie", "b=2");
      return res;
    }
    if (p == "/latin1") {
      return net::Response::text("<p>caf\xe9</p></head>", 200, "text/html; charset=ISO-8859-1");
    }
    if (p == "/app.js") return net::Response::text("const a = \"/x\"; // src=\"/y\"", 200, "text/javascript");
    if (p == "/missing") return net::Response::text("nope", 404);
    if (p == "/bytes") {
      net::Response res;
      res.body = std::string("\x00\x01\xff", 3);
      return res;
    }
    if (p == "/hop") return net::Response::redirect("/page", 302);
    if (p == "/away") return net::Response::redirect("http://example.com/", 302);
    if (p == "/self") return net::Response::redirect("http://127.0.0.1:" + std::to_string(port_ + 1) + "/", 302);
    if (p.starts_with("/loop")) return net::Response::redirect(p + "x", 302);
    return net::Response::text("root");
  }

  ts::Reply get(const net::App& app, const std::string& target) {
    net::Request req;
    req.method = "GET";
    EXPECT_TRUE(net::parse_target(target, req)) << target;
    net::Response res = halvo::testing::run_io(app.handle(req));
    return {res.status, res.body, res.headers};
  }
  std::string origin() const { return "http://localhost:" + std::to_string(port_); }
  std::string encoded() const { return proxy_base(origin()); }

  net::App dev_, proxy_, api_;
  std::unique_ptr<net::Server> server_;
  int port_ = 0;
  int closed_port_ = 0;
  std::vector<std::string> seen_;
};

TEST_F(PreviewProxy, PagesLoseTheirFramingHeadersAndGetTheInspector) {
  auto r = get(proxy_, encoded() + "/page");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, HasSubstr("src=\"" + encoded() + "/assets/app.js\""));
  EXPECT_THAT(r.body, HasSubstr("<script>" + inspector_script() + "</script></head>"));
  for (const char* h : {"X-Frame-Options", "Content-Security-Policy", "Service-Worker-Allowed",
                        "Content-Length"})
    EXPECT_FALSE(r.headers.has(h)) << h;
  int cookies = 0;
  for (const auto& [k, v] : r.headers.items()) cookies += k == "Set-Cookie";
  EXPECT_EQ(cookies, 2);
  EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "text/html; charset=utf-8");

  // A redirect on the same dev server is followed.
  r = get(proxy_, "/api/preview/" + origin() + "/hop");
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("/assets/app.js"));

  // Another charset becomes UTF-8, and the header says so.
  r = get(proxy_, encoded() + "/latin1");
  EXPECT_EQ(r.body, "<p>caf\xc3\xa9</p><script>" + inspector_script() + "</script></head>");
  EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "text/html; charset=utf-8");

  // On the API's origin the same bytes, sandboxed.
  r = get(api_, encoded() + "/page");
  EXPECT_THAT(r.body, HasSubstr("src=\"" + encoded() + "/assets/app.js\""));
  EXPECT_EQ(r.headers.get("Content-Security-Policy").value_or(""), "sandbox");
  EXPECT_EQ(r.headers.get("Referrer-Policy").value_or(""), "no-referrer");
}

TEST_F(PreviewProxy, OtherAnswersPassUnchangedWithTheQueryButNotTheToken) {
  auto r = get(proxy_, encoded() + "/app.js?v=3&token=T");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "const a = \"/x\"; // src=\"/y\"");
  EXPECT_EQ(r.headers.get("Content-Type").value_or(""), "text/javascript");
  ASSERT_FALSE(seen_.empty());
  EXPECT_EQ(seen_.back(), "/app.js?v=3");
  get(proxy_, "/api/preview/" + origin() + "/app.js?token=T&a=%20b&token=U&c");
  EXPECT_EQ(seen_.back(), "/app.js?a=%20b&c");
  get(proxy_, "/api/preview/" + origin() + "?token=only");
  EXPECT_EQ(seen_.back(), "/");

  r = get(proxy_, encoded() + "/missing");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "nope");
  r = get(proxy_, encoded() + "/bytes");
  EXPECT_EQ(r.body, std::string("\x00\x01\xff", 3));
}

TEST_F(PreviewProxy, RefusalsAndFailuresArePlainTexts) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const std::string p = std::to_string(port_);
  const Case cases[] = {
      {"/api/preview/http://example.com/", 400, "Bad preview URL"},
      {"/api/preview/http://localhost:" + std::to_string(port_ + 1) + "/", 400, "Bad preview URL"},
      {"/api/preview/http://127.0.0.1:" + std::to_string(port_ + 2) + "/", 400, "Bad preview URL"},
      {"/api/preview/http://localhost:" + std::to_string(closed_port_) + "/", 502, "Dev server not reachable"},
      {"/api/preview/http://127.0.0.1:" + std::to_string(closed_port_) + "/", 502, "Dev server not reachable"},
      {"/api/preview/" + origin() + "/away", 502, "Proxy error"},
      {"/api/preview/" + origin() + "/self", 502, "Proxy error"},
      {"/api/preview/" + origin() + "/loop", 502, "Proxy error"},
  };
  for (const auto& c : cases) {
    const auto r = get(proxy_, c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_THAT(std::string(r.headers.get("Content-Type").value_or("")), HasSubstr("text/plain"));
  }
  // Five redirects are followed, the sixth is not.
  std::size_t loops = 0;
  for (const auto& s : seen_) loops += s.starts_with("/loop");
  EXPECT_EQ(loops, 6u);
  EXPECT_EQ(get(proxy_, "/settings").status, 404);
  EXPECT_THAT(get(proxy_, "/api/preview/").body, Not(HasSubstr("root")));
}

TEST_F(PreviewProxy, KeptConnectionsFollowTheDevServerAsItStopsAndComesBack) {
  // Both ways of naming the dev server: localhost (connected at 127.0.0.1) and the address.
  for (const std::string& host : {std::string("localhost"), std::string("127.0.0.1")}) {
    const std::string base = proxy_base("http://" + host + ":" + std::to_string(port_));
    for (int i = 0; i < 3; ++i) ASSERT_EQ(get(proxy_, base + "/app.js").status, 200) << host;

    // Stopped: a connection kept from before is no answer.
    server_->stop();
    halvo::testing::run_io_for(std::chrono::milliseconds(5));
    auto r = get(proxy_, base + "/app.js");
    EXPECT_EQ(r.status, 502) << host;
    EXPECT_EQ(r.body, "Dev server not reachable") << host;

    server_ = std::make_unique<net::Server>(net::io(), dev_);
    ASSERT_EQ(server_->listen("127.0.0.1", static_cast<std::uint16_t>(port_)), port_);
    server_->start();
    r = get(proxy_, base + "/app.js");
    EXPECT_EQ(r.status, 200) << host;
    EXPECT_EQ(r.body, "const a = \"/x\"; // src=\"/y\"") << host;

    // A dev server that closes its kept connections while idle is reached again all the same.
    server_->stop();
    halvo::testing::run_io_for(std::chrono::milliseconds(5));
    server_ = std::make_unique<net::Server>(net::io(), dev_);
    ASSERT_EQ(server_->listen("127.0.0.1", static_cast<std::uint16_t>(port_)), port_);
    server_->start();
    halvo::testing::run_io_for(std::chrono::milliseconds(5));
    EXPECT_EQ(get(proxy_, base + "/app.js").status, 200) << host;
  }
}

}  // namespace
}  // namespace vexo::routers
