/*
 * Checks the layers in front of the routes by building requests by hand and passing them to the
 * app in-process, with no socket. FrameTest makes an app with a chosen token, and its run helpers
 * drive app.handle to the end on a private io_context; other checks ask plan_body and
 * find_websocket, which decide before a handler runs. Most tests are tables whose rows hold a
 * request and the expected verdict. The webhook test changes the process-wide settings and must
 * put them back.
 */
#include "main/app.h"
#include "main/middleware.h"
#include "main/process_setup.h"
#include "testing/temp_dir.h"
#include "vexo/config/settings.h"
#include "vexo/integrations/telegram_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace {

// 64 characters long; TokenCheckTable cuts it to 63 to show that a prefix is refused.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// One request in short form. The tables fill it by position, so the third member is the query and
// the fourth the headers; the query is not repeated in the path.
struct Call {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;
};

class FrameTest : public ::testing::Test {
 protected:
  // Gives "/media/audio/hello.mp3" a real file to serve, so a test can ask for a 200 and not
  // merely for the absence of a 401.
  void SetUp() override { halvo::testing::write_file(dir_ / "audio" / "hello.mp3", "ID3"); }

  std::unique_ptr<net::App> make(std::string token) {
    return vexo::build_app({.token = std::move(token),
                            .cors_origins = vexo::cors_origins("https://extra.example, ,"),
                            .audio_dir = dir_ / "audio"});
  }

  // Starts the handler as a coroutine and runs the loop on this thread until no work is left, so
  // the future is ready when it is read. Calling get before run would wait forever, as nothing
  // else drives this io_context. An exception in the handler is rethrown by get and fails the
  // test.
  net::Response run(const net::App& app, const Call& c) {
    net::Request req;
    req.method = c.method;
    req.path = c.path;
    req.raw_path = c.path;
    req.target = c.path;
    req.query = c.query;
    for (auto& [k, v] : c.headers) req.headers.add(k, v);
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, app.handle(req), boost::asio::use_future);
    io.run();
    return fut.get();
  }

  // Like run, but with a body. The body is handed over without asking plan_body, so a refusal seen
  // here comes from the layers inside handle and not from the head check.
  net::Response run_with_body(const net::App& app, const Call& c, std::string body) {
    net::Request req;
    req.method = c.method;
    req.path = req.raw_path = req.target = c.path;
    req.query = c.query;
    for (auto& [k, v] : c.headers) req.headers.add(k, v);
    req.body = std::move(body);
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, app.handle(req), boost::asio::use_future);
    io.run();
    return fut.get();
  }

  halvo::testing::TempDir dir_{"frame-test"};
};

// Covers the outcomes of token_head_check: skipped, capped as tokenless, or left as the route
// planned it. The preflight row passes the token check, yet "/settings" is not exempt, so its
// limit stays as planned.
TEST_F(FrameTest, BodiesArePlannedFromTheHead) {
  auto app = make(kToken);
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    bool skip;
    // In bytes: 64u << 10 is 65,536, 64u << 20 is 67,108,864. The import row's 16 << 30 needs its
    // std::size_t cast, since the result does not fit in 32 bits.
    std::size_t limit;
    bool to_file;
    bool tokenless = false;  // read within the tokenless share and deadline
  } cases[] = {
      {"guarded route without the token: the body is never read", "PATCH", "/settings", {}, true, 0,
       false},
      {"guarded route, wrong token", "PATCH", "/settings", {{"X-Halvo-Zadaz-Token", "nope"}}, true,
       0, false},
      {"guarded route with the token", "PATCH", "/settings", {{"X-Halvo-Zadaz-Token", kToken}},
       false, 64u << 20, false},
      {"tokenless route: a small body", "POST", "/api/status/chat-begin", {}, false,
       vexo::kTokenlessBodyLimit, false, true},
      {"tokenless route with the token: still tokenless", "POST", "/api/phone/inbound",
       {{"X-Halvo-Zadaz-Token", kToken}}, false, vexo::kTokenlessBodyLimit, false, true},
      {"import with the token: large, on disk", "POST", "/backup/import",
       {{"X-Halvo-Zadaz-Token", kToken}}, false, std::size_t(16) << 30, true},
      {"import without it: refused unread", "POST", "/backup/import", {}, true, 0, false},
      {"preflight passes to the CORS layer", "OPTIONS", "/settings", {}, false, 64u << 20, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Request req;
    req.method = c.method;
    req.path = req.raw_path = req.target = c.path;
    for (auto& [k, v] : c.headers) req.headers.add(k, v);
    const auto plan = app->plan_body(req);
    EXPECT_EQ(plan.skip, c.skip);
    // The other fields are not compared for a refused request, so the 0 and false in those rows
    // carry no expectation.
    if (!c.skip) {
      EXPECT_EQ(plan.limit, c.limit);
      EXPECT_EQ(plan.to_file, c.to_file);
      EXPECT_EQ(plan.tokenless, c.tokenless);
    }
  }
}

// Asks each case twice, at the head and through the whole app, and expects both to agree. The
// Telegram row has no at_head function, so its full proof already decides before the body is read.
TEST_F(FrameTest, InboundWebhooksPassOnlyWithTheirPlatformsProof) {
  auto& settings = vexo::config::settings();
  // settings is a reference to shared state, so the old value is kept for the last line. The
  // checks are EXPECT, which carry on after a failure, so a failed one does not prevent the
  // restore.
  const std::string saved = settings.TELEGRAM_BOT_TOKEN;
  settings.TELEGRAM_BOT_TOKEN = "4242:bot-token";
  // Derived with the same function telegram_proof uses, so the test pins that the two sides agree,
  // not a particular secret.
  const std::string proof = vexo::integrations::telegram::webhook_secret("4242:bot-token");
  struct Case {
    const char* name;
    // The wrong proof drops the first character and appends one, keeping the length, so the
    // refusal must come from the content. The proof of another bot token shows that the secret
    // depends on the token.
    std::vector<std::pair<std::string, std::string>> headers;
    bool passes;
  } cases[] = {
      {"no proof", {}, false},
      {"a wrong proof", {{vexo::kTelegramSecretHeader, proof.substr(1) + "x"}}, false},
      {"the per-launch token alone", {{"X-Halvo-Zadaz-Token", kToken}}, false},
      {"the proof of another token", {{vexo::kTelegramSecretHeader, vexo::integrations::telegram::webhook_secret("1:other")}}, false},
      {"the proof", {{vexo::kTelegramSecretHeader, proof}}, true},
  };
  // The empty token matters here: it opens ordinary routes, but a webhook must still ask for its
  // proof, because token_accepted looks webhooks up first.
  for (const char* token : {kToken, ""}) {
    auto app = make(token);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (*token ? " (token)" : " (no token)"));
      net::Request req;
      req.method = "POST";
      req.path = req.raw_path = req.target = "/telegram/webhook";
      for (auto& [k, v] : c.headers) req.headers.add(k, v);
      const auto plan = app->plan_body(req);
      EXPECT_EQ(plan.skip, !c.passes);
      if (c.passes) {
        EXPECT_EQ(plan.limit, vexo::kTokenlessBodyLimit);
        EXPECT_TRUE(plan.tokenless);
      }
      // Refused cases are sent with a body as well, so the 403 is shown to come from
      // token_middleware even when the body has been delivered.
      Call call{"POST", "/telegram/webhook", {}, c.headers};
      call.headers.emplace_back("Content-Type", "application/json");
      auto res = run_with_body(*app, call, R"({"update_id": 1})");
      if (c.passes) {
        EXPECT_EQ(res.status, 200) << res.body;
        EXPECT_EQ(res.body, R"({"ok":true})");
      } else {
        EXPECT_EQ(res.status, 403);
        EXPECT_EQ(res.body, R"({"detail":"Invalid webhook signature"})");
      }
    }
  }
  // No bot token: no delivery passes, whatever it presents.
  settings.TELEGRAM_BOT_TOKEN.clear();
  auto app = make(kToken);
  // telegram_proof reads the setting on each request and gives up on an empty one before it looks
  // at the header, so the empty header sent here cannot match anything.
  auto res = run_with_body(*app, {"POST", "/telegram/webhook", {}, {{vexo::kTelegramSecretHeader, ""}}}, "{}");
  EXPECT_EQ(res.status, 403);
  settings.TELEGRAM_BOT_TOKEN = saved;
}

TEST_F(FrameTest, HostGateTableOverTheBackendsRoutes) {
  auto app = make(kToken);
  // The public address adds "hooks.example.net" to the accepted hosts, without a port, while the
  // loop-back names are expected with the port 18741.
  vexo::install_host_gate(*app, 18741, "https://hooks.example.net", vexo::cors_origins(nullptr));
  struct Case {
    // nullopt sends no Host header at all, which is refused like a foreign one. The row
    // "127.0.0.1.evil.example" rules out prefix matching, and the one with a trailing space shows
    // that the value is not trimmed to fit.
    std::optional<std::string> host;
    int status;
  } cases[] = {
      {"127.0.0.1:18741", 200},  {"localhost:18741", 200},     {"hooks.example.net", 200},
      {"evil.example", 400},     {"127.0.0.1.evil.example", 400}, {std::nullopt, 400},
      {"127.0.0.1:18741 ", 400},
  };
  // One path is exempt from the token and the other is not. Since the right token is sent to both,
  // a 400 can only be the gate's doing, and it applies to exempt paths too.
  for (const char* path : {"/", "/sequences"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + " Host " + c.host.value_or("(none)"));
      Call call{"GET", path, {}, {{"X-Halvo-Zadaz-Token", kToken}}};
      if (c.host) call.headers.emplace_back("Host", *c.host);
      auto res = run(*app, call);
      EXPECT_EQ(res.status, c.status) << res.body;
      if (c.status == 400) {
        EXPECT_EQ(res.body, R"({"detail":"Invalid host header"})");
        // Refused before the CORS layer too: no grant for any origin.
        EXPECT_FALSE(res.headers.has("Access-Control-Allow-Origin"));
      }
    }
  }
  // The upgrades: Host first, then Origin, then the token.
  struct Upgrade {
    std::optional<std::string> host;
    // nullopt stands for a client that sends no Origin, which is accepted. The text "null" is what
    // browsers send for an opaque origin, and it is refused.
    std::optional<std::string> origin;
    std::string query;
    int status;  // 0: accepted
  } upgrades[] = {
      {"127.0.0.1:18741", std::nullopt, std::string("token=") + kToken, 0},
      {"127.0.0.1:18741", "halvo://localhost", std::string("token=") + kToken, 0},
      {"127.0.0.1:18741", "http://evil.example", std::string("token=") + kToken, 403},
      {"127.0.0.1:18741", "null", std::string("token=") + kToken, 403},
      {"evil.example", std::nullopt, std::string("token=") + kToken, 400},
      {std::nullopt, std::nullopt, std::string("token=") + kToken, 400},
      {"127.0.0.1:18741", std::nullopt, "token=wrong", 403},
  };
  for (const char* path : {"/ws", "/ws/recap/mic"}) {
    for (const auto& u : upgrades) {
      SCOPED_TRACE(std::string(path) + " " + u.host.value_or("(none)") + " " +
                   u.origin.value_or("(none)"));
      net::Request req;
      req.method = "GET";
      req.path = req.raw_path = path;
      req.target = std::string(path) + "?" + u.query;
      // Drops the six characters of "token=", so "token=wrong" yields "wrong". The guard reads
      // this parsed query, not the target, so both have to be filled in.
      req.query = {{"token", u.query.substr(6)}};
      req.is_websocket_upgrade = true;
      if (u.host) req.headers.add("Host", *u.host);
      if (u.origin) req.headers.add("Origin", *u.origin);
      std::optional<net::Response> refusal;
      const auto* handler = app->find_websocket(req, refusal);
      // Turns both outcomes into one number: a handler counts as 0, otherwise the refusal's status
      // is taken. This relies on refusal being filled whenever no handler is returned.
      EXPECT_EQ(handler ? 0 : refusal->status, u.status);
    }
  }
}

TEST(CorsOrigins, OrderAndExtraEntries) {
  // Has surrounding blanks, a doubled comma and a trailing comma; two entries must survive, in the
  // order given and after the built-in ones.
  auto o = vexo::cors_origins(" https://a.example ,,https://b.example,");
  std::vector<std::string> want = {"halvo://localhost",     "http://halvo.localhost",
                                   "https://halvo.localhost", "http://localhost:5173",
                                   "http://127.0.0.1:5173", "https://a.example",
                                   "https://b.example"};
  EXPECT_EQ(o, want);
  // A null pointer adds nothing, leaving three desktop origins and two for the development server.
  EXPECT_EQ(vexo::cors_origins(nullptr).size(), 5u);
}

// Walks through both places a token can come from and the edges of the exempt lists. A passing row
// says only that the answer is not 401, so a path with no route behind it, or a 404, still counts.
TEST_F(FrameTest, TokenCheckTable) {
  auto app = make(kToken);
  struct Case {
    const char* name;
    Call call;
    bool passes;  // reaches the routes (whatever they answer) instead of the 401
  };
  const std::vector<Case> cases = {
      {"root is exempt", {"GET", "/", {}, {}}, true},
      {"settings needs the token", {"GET", "/settings", {}, {}}, false},
      {"header token", {"GET", "/settings", {}, {{"X-Halvo-Zadaz-Token", kToken}}}, true},
      {"header names are case-insensitive",
       {"GET", "/settings", {}, {{"x-halvo-zadaz-token", kToken}}},
       true},
      {"wrong header token", {"GET", "/settings", {}, {{"X-Halvo-Zadaz-Token", "nope"}}}, false},
      {"query token", {"GET", "/settings", {{"token", kToken}}, {}}, true},
      {"empty header falls back to the query",
       {"GET", "/settings", {{"token", kToken}}, {{"X-Halvo-Zadaz-Token", ""}}},
       true},
      {"wrong header wins over a right query",
       {"GET", "/settings", {{"token", kToken}}, {{"X-Halvo-Zadaz-Token", "bad"}}},
       false},
      {"token prefix is not the token",
       {"GET", "/settings", {{"token", std::string(kToken).substr(0, 63)}}, {}},
       false},
      {"media prefix exempt", {"GET", "/media/audio/hello.mp3", {}, {}}, true},
      {"any /media/ path exempt", {"GET", "/media/other/x", {}, {}}, true},
      {"/media without slash is not", {"GET", "/media", {}, {}}, false},
      {"chat-begin exempt", {"POST", "/api/status/chat-begin", {}, {}}, true},
      {"chat-beat exempt", {"POST", "/api/status/chat-beat", {}, {}}, true},
      {"inbound call exempt", {"POST", "/api/phone/inbound", {}, {}}, true},
      {"client-error not exempt", {"POST", "/api/client-error", {}, {}}, false},
      {"exempt paths are exact", {"GET", "/api/halvo/callback/x", {}, {}}, false},
      {"options passes", {"OPTIONS", "/settings", {}, {}}, true},
  };
  for (const auto& c : cases) {
    auto res = run(*app, c.call);
    if (c.passes) {
      EXPECT_NE(res.status, 401) << c.name;
    } else {
      EXPECT_EQ(res.status, 401) << c.name;
      EXPECT_EQ(res.body, R"({"detail":"Invalid or missing backend token"})") << c.name;
    }
  }
  // The table cannot tell a served file from another non-401 answer, so this asks for the file
  // SetUp wrote.
  EXPECT_EQ(run(*app, {"GET", "/media/audio/hello.mp3", {}, {}}).status, 200);
}

// Uses routes that TokenCheckTable shows to be refused when a token is configured, so the
// difference comes from the empty token alone.
TEST_F(FrameTest, NoTokenConfiguredPassesEverything) {
  auto app = make("");
  EXPECT_NE(run(*app, {"GET", "/settings", {}, {}}).status, 401);
  EXPECT_NE(run(*app, {"POST", "/api/client-error", {}, {}}).status, 401);
  EXPECT_EQ(run(*app, {"GET", "/", {}, {}}).status, 200);
}

TEST_F(FrameTest, RootReply) {
  auto app = make(kToken);
  auto res = run(*app, {"GET", "/", {}, {}});
  auto v = boost::json::parse(res.body).as_object();
  EXPECT_EQ(v.at("service").as_string(), "Halvo Zadaz");
  EXPECT_EQ(v.at("version").as_string(), "1.0.0");
  EXPECT_EQ(v.at("status").as_string(), "healthy");
  std::string time(v.at("time").as_string());
  // The time must carry an explicit UTC offset, not "Z". The next check compares lengths, 32
  // characters, which fixes six digits of fraction whatever the clock says.
  EXPECT_TRUE(time.ends_with("+00:00")) << time;
  EXPECT_EQ(time.size(), std::string("2026-12-15T19:30:00.123456+00:00").size()) << time;
  // Keys in this order.
  EXPECT_TRUE(res.body.starts_with(R"({"service":"Halvo Zadaz","version":"1.0.0","status":)"));
}

TEST_F(FrameTest, CorsPreflightAndGrants) {
  auto app = make(kToken);
  // Allowed origin: answered by the CORS layer, not the token check.
  auto pre = run(*app, {"OPTIONS",
                        "/settings",
                        {},
                        {{"Origin", "http://127.0.0.1:5173"},
                         {"Access-Control-Request-Method", "PATCH"},
                         {"Access-Control-Request-Headers", "content-type, x-halvo-zadaz-token"}}});
  // The asked headers are in lower case with a blank after the comma, so this also depends on
  // header_allowed trimming and ignoring case.
  EXPECT_EQ(pre.status, 200);
  // value_or turns an absent header into empty text, so the comparison fails cleanly instead of
  // reading an empty optional.
  EXPECT_EQ(pre.headers.get("Access-Control-Allow-Origin").value_or(""), "http://127.0.0.1:5173");
  EXPECT_EQ(pre.headers.get("Access-Control-Allow-Methods").value_or(""),
            "GET, POST, PUT, PATCH, DELETE, OPTIONS");
  // Looks for the name alone, so the order of the other headers in the list may change.
  EXPECT_NE(pre.headers.get("Access-Control-Allow-Headers").value_or("").find("X-Halvo-Zadaz-Token"),
            std::string::npos);
  EXPECT_EQ(pre.headers.get("Access-Control-Allow-Credentials").value_or(""), "true");

  // Foreign origin: no grant.
  auto foreign = run(*app, {"OPTIONS",
                            "/settings",
                            {},
                            {{"Origin", "https://evil.example"},
                             {"Access-Control-Request-Method", "GET"}}});
  // GET is allowed and no headers are asked for, so the origin is the one cause of this refusal.
  EXPECT_EQ(foreign.status, 400);
  EXPECT_FALSE(foreign.headers.has("Access-Control-Allow-Origin"));

  // A 401 carries the CORS headers for an allowed origin (the extra one from the env list).
  auto denied = run(*app, {"GET", "/settings", {}, {{"Origin", "https://extra.example"}}});
  // The grant is put on after the token layer has answered; without it the page could not read why
  // it was refused.
  EXPECT_EQ(denied.status, 401);
  EXPECT_EQ(denied.headers.get("Access-Control-Allow-Origin").value_or(""), "https://extra.example");
  auto denied_foreign = run(*app, {"GET", "/settings", {}, {{"Origin", "https://evil.example"}}});
  // Outside a preflight a foreign origin is not rejected by the CORS layer: the token check
  // answers as usual and just the grant is left out.
  EXPECT_EQ(denied_foreign.status, 401);
  EXPECT_FALSE(denied_foreign.headers.has("Access-Control-Allow-Origin"));
}

TEST_F(FrameTest, WebSocketGuard) {
  // The guard is called directly, without an app. It returns the refusal, so has_value means
  // refused and an empty result lets the upgrade go on.
  auto guard = vexo::websocket_token_guard(kToken);
  net::Request req;
  req.path = "/ws";
  req.is_websocket_upgrade = true;
  EXPECT_TRUE(guard(req).has_value());
  req.query = {{"token", "bad"}};
  EXPECT_TRUE(guard(req).has_value());
  req.query = {{"token", kToken}};
  EXPECT_FALSE(guard(req).has_value());
  // Exempt HTTP paths do not apply to WebSockets.
  net::Request root;
  root.path = "/";
  root.is_websocket_upgrade = true;
  EXPECT_TRUE(guard(root).has_value());
  // With no token configured the guard lets the same request through, as the HTTP check does.
  EXPECT_FALSE(vexo::websocket_token_guard("")(root).has_value());
}

TEST(AccessLog, QuietTargetsAndRedaction) {
  // The target is compared with its query included, which is why "/?x=1" is logged although "/" is
  // quiet.
  EXPECT_TRUE(vexo::is_quiet_access_target("/"));
  EXPECT_TRUE(vexo::is_quiet_access_target("/senses/status"));
  EXPECT_FALSE(vexo::is_quiet_access_target("/?x=1"));
  EXPECT_FALSE(vexo::is_quiet_access_target("/settings"));
  // Parameter names are decoded and compared without regard to case, but logged as they were sent:
  // "%74oken=secret" becomes "%74oken=***". Near misses such as "tokens" and "tokenizer" keep
  // their values. On the callback path the whole query is hidden, also when the path is escaped or
  // ends in a slash. A ";" separates parameters too and comes out as "&". Line breaks and control
  // characters are escaped, so one target cannot start a second log line.
  struct Case {
    // The U+2028 row splits its literal before "b" because a hex escape takes in every hex digit
    // that follows, and "b" is one.
    const char* target;
    const char* logged;
  } cases[] = {
      {"/ws?recap_id=a&token=secret&x=1", "/ws?recap_id=a&token=***&x=1"},
      {"/plain", "/plain"},
      {"/x?%74oken=secret", "/x?%74oken=***"},
      {"/x?TOKEN=secret&Access_Token=a&refresh%5Ftoken=b", "/x?TOKEN=***&Access_Token=***&refresh%5Ftoken=***"},
      {"/x?code=abc&state=s&page=2", "/x?code=***&state=***&page=2"},
      {"/x?to+ken=kept&tokens=kept", "/x?to+ken=kept&tokens=kept"},
      {"/api/halvo/callback?code=abc&state=s", "/api/halvo/callback?***"},
      {"/api/halvo/%63allback?code=abc", "/api/halvo/%63allback?***"},
      {"/api/halvo/callback/?access_token=a", "/api/halvo/callback/?***"},
      {"/api/halvo/%zzcallback?x=1", "/api/halvo/%zzcallback?***"},
      {"/x?supabase_access_token=S", "/x?supabase_access_token=***"},
      {"/x?supabase_refresh_token=S&oauth_access_token=O", "/x?supabase_refresh_token=***&oauth_access_token=***"},
      {"/x?api_key=A&password=P&secret=Z&ELEVENLABS_API_KEY=E", "/x?api_key=***&password=***&secret=***&ELEVENLABS_API_KEY=***"},
      {"/x?monkey=1&key_id=2&tokenizer=3", "/x?monkey=1&key_id=2&tokenizer=3"},
      {"/x?a=1;supabase_access_token=S", "/x?a=1&supabase_access_token=***"},
      {"/x?line=a\xe2\x80\xa8" "b", "/x?line=a\\u2028b"},
      {"/x?a=1\nforged", "/x?a=1\\nforged"},
      {"/x?\x1b[2J=1", "/x?\\x1b[2J=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(vexo::redact_target(c.target), c.logged) << c.target;
}

}  // namespace
