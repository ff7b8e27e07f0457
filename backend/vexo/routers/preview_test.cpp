// The preview proxy: its address parsing and page rewriting, and its fetches from a real
// loop-back server standing in for a dev server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/client.h"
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
    proxy_server_ = std::make_unique<net::Server>(net::io(), proxy_);
    proxy_port_ = proxy_server_->listen("127.0.0.1", 0);
    proxy_server_->start();
  }
  void TearDown() override {
    gate_.cancel();
    proxy_server_->stop();
    server_->stop();
    set_own_ports(0, 0);
    halvo::testing::run_io_for(std::chrono::milliseconds(5));
  }

  // A body streamed in `piece`-byte pieces of 'a' up to `size` bytes (Content-Length `length`
  // when given), that stops after `held` bytes until the gate opens, and after `broken` bytes
  // breaks off.
  struct Body {
    std::size_t size = 0, piece = 1 << 16;
    std::optional<std::string> length;
    std::size_t held = SIZE_MAX, broken = SIZE_MAX;
  };
  net::Response streamed(Body b) {
    net::Response res = net::Response::streamed(
        [this, b](net::StreamWriter& w) -> net::awaitable<void> {
          const std::string piece(b.piece, 'a');
          for (std::size_t sent = 0; sent < b.size;) {
            if (sent >= b.broken) throw std::runtime_error("the dev server went away");
            if (sent >= b.held && !gate_open_) {
              boost::system::error_code ec;
              gate_.expires_at(boost::asio::steady_timer::time_point::max());
              co_await gate_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            }
            const std::size_t n = std::min(b.piece, b.size - sent);
            if (!co_await w.write(std::string_view(piece).substr(0, n))) co_return;
            sent += n;
          }
          dev_finished_ = true;
        },
        "text/javascript");
    if (b.length) res.headers.set("Content-Length", *b.length);
    return res;
  }

  net::Response answer(const net::Request& req) {
    const std::string& p = req.path;
    const auto query = [&](const char* key) { return req.query_param(key); };
    const auto number = [&](const char* key, std::size_t otherwise) {
      const auto v = query(key);
      return v ? static_cast<std::size_t>(std::stoull(*v)) : otherwise;
    };
    if (p == "/stream") {
      return streamed({number("size", 0), number("piece", 1 << 16), query("length"),
                       number("held", SIZE_MAX), number("broken", SIZE_MAX)});
    }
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

  // The app's answer, a streamed body collected whole.
  ts::Reply get(const net::App& app, const std::string& target) {
    net::Request req;
    req.method = "GET";
    EXPECT_TRUE(net::parse_target(target, req)) << target;
    net::Response res = halvo::testing::run_io(app.handle(req));
    ts::Reply out{res.status, res.body, res.headers};
    if (res.stream) {
      ts::CollectingWriter writer;
      writer.out = &out.body;
      halvo::testing::run_io(res.stream(writer));
    }
    return out;
  }

  // What a client of the preview origin receives over the wire.
  struct Received {
    int status = 0;
    net::Headers headers;
    std::size_t bytes = 0;           // of the body
    std::size_t before_finish = 0;   // of the body, received while the dev server still sent
    std::optional<std::string> error;  // the answer broke off
  };
  Received receive(const std::string& target, bool open_gate_on_first = false) {
    Received got;
    halvo::testing::run_io([&]() -> net::awaitable<void> {
      net::ClientRequest req;
      req.url = "http://127.0.0.1:" + std::to_string(proxy_port_) + target;
      req.timeout = std::chrono::seconds(20);
      try {
        net::ClientResponse res = co_await net::http_client().fetch_stream(
            std::move(req),
            [&](std::string_view piece) -> net::awaitable<bool> {
              got.bytes += piece.size();
              if (!dev_finished_) got.before_finish = got.bytes;
              if (open_gate_on_first) {
                gate_open_ = true;
                gate_.cancel();
              }
              co_return true;
            },
            std::chrono::seconds(20),
            [&](const net::ClientResponse& head) { got.headers = head.headers; });
        got.status = res.status;
      } catch (const net::ClientError& e) {
        got.error = e.what();
      }
    }());
    return got;
  }
  std::string origin() const { return "http://localhost:" + std::to_string(port_); }
  std::string encoded() const { return proxy_base(origin()); }

  net::App dev_, proxy_, api_;
  std::unique_ptr<net::Server> server_, proxy_server_;
  int port_ = 0;
  int proxy_port_ = 0;
  boost::asio::steady_timer gate_{net::io()};  // holds a /stream body at `held` bytes
  bool gate_open_ = false;
  bool dev_finished_ = false;  // a /stream body was sent whole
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

TEST_F(PreviewProxy, ABodyGoesOnAsItArrivesWithItsLengthWhenKnown) {
  struct Case {
    std::string query;
    bool length;  // passed on as Content-Length, else chunked
  };
  const std::size_t size = 2u << 20;
  const std::string sized = "size=" + std::to_string(size) + "&held=65536";
  const Case cases[] = {
      {sized + "&length=" + std::to_string(size), true},
      {sized, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    gate_open_ = dev_finished_ = false;
    // The dev server holds the rest of the body until the first bytes have reached the client.
    const Received got = receive(encoded() + "/stream?" + c.query, true);
    ASSERT_FALSE(got.error) << *got.error;
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.bytes, size);
    EXPECT_TRUE(dev_finished_);
    EXPECT_GE(got.before_finish, 65536u);
    EXPECT_EQ(got.headers.get("Content-Type").value_or(""), "text/javascript");
    if (c.length) {
      EXPECT_EQ(got.headers.get("Content-Length").value_or(""), std::to_string(size));
      EXPECT_FALSE(got.headers.has("Transfer-Encoding"));
    } else {
      EXPECT_EQ(got.headers.get("Transfer-Encoding").value_or(""), "chunked");
      EXPECT_FALSE(got.headers.has("Content-Length"));
    }
  }
  // On the API's origin the streamed answer is sandboxed as well.
  const auto r = get(api_, encoded() + "/stream?size=100000&length=100000");
  EXPECT_EQ(r.body, std::string(100000, 'a'));
  EXPECT_EQ(r.headers.get("Content-Security-Policy").value_or(""), "sandbox");
}

TEST_F(PreviewProxy, ABodyThatBreaksOffOrPassesTheLimitReachesTheClientBroken) {
  const std::size_t limit = 50u << 20;
  struct Case {
    std::string query;
    std::size_t most;  // at most this much of the body reaches the client
  };
  const Case cases[] = {
      {"size=1000000&length=1000000&broken=196608", 196608},
      {"size=1000000&broken=196608", 196608},
      // Over 50 MiB in 1 MiB pieces, with no length announced: cut at the limit.
      {"size=" + std::to_string(limit + 1) + "&piece=1048576", limit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Received got = receive(encoded() + "/stream?" + c.query);
    ASSERT_TRUE(got.error) << "the answer ended as if whole after " << got.bytes << " bytes";
    EXPECT_THAT(*got.error, HasSubstr("closed the connection before the answer ended"));
    EXPECT_LE(got.bytes, c.most);
  }
  // A length over the limit announced: refused before the first byte.
  const auto r = get(proxy_, encoded() + "/stream?size=10&length=" + std::to_string(limit + 1));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "Proxy error");
}

}  // namespace
}  // namespace vexo::routers
