/*
 * Tables of requests and addresses run against HostGate, and of strings run against log_safe. The
 * helpers request and gate supply the inputs for the request tables, where an expected status of 0
 * stands for a request that check lets through.
 */
#include "net/host_gate.h"
#include "net/log_text.h"

#include <gtest/gtest.h>

namespace {

// An absent host or origin adds no field at all, while an empty string adds a field with an empty
// value; the tables hold both cases, and check treats them differently.
net::Request request(std::optional<std::string> host, std::optional<std::string> origin = {},
                     bool upgrade = false, unsigned version = 11) {
  net::Request r;
  r.method = "GET";
  r.path = r.raw_path = r.target = "/";
  r.version = version;
  r.is_websocket_upgrade = upgrade;
  if (host) r.headers.add("Host", *host);
  if (origin) r.headers.add("Origin", *origin);
  return r;
}

// Allows the three loopback names on port 18741 and, from the mixed-case address,
// "hooks.example.net" with and without ":443". The path of the address plays no part.
net::HostGate gate() {
  net::HostGate g;
  g.allow_loopback(18741);
  g.allow_url("https://Hooks.Example.net/base/");
  g.allow_origins({"halvo://localhost", "http://localhost:5173"});
  return g;
}

TEST(HostGate, HostTable) {
  const auto g = gate();
  struct Case {
    std::optional<std::string> host;
    unsigned version;
    int status;  // 0: passes
  } cases[] = {
      {"127.0.0.1:18741", 11, 0},
      {"localhost:18741", 11, 0},
      {"LOCALHOST:18741", 11, 0},
      {"[::1]:18741", 11, 0},
      {"hooks.example.net", 11, 0},
      {"hooks.example.net:443", 11, 0},
      {"127.0.0.1", 11, 400},  // port 80 is not ours
      {"127.0.0.1:18742", 11, 400},
      {"localhost.:18741", 11, 400},
      {"evil.example", 11, 400},
      {"evil.example:18741", 11, 400},
      {"127.0.0.1.evil.example:18741", 11, 400},
      {"hooks.example.net:80", 11, 400},
      {"", 11, 400},
      {std::nullopt, 11, 400},
      {std::nullopt, 10, 0},  // HTTP/1.0 need not name a host
      {"evil.example", 10, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host.value_or("(none)") + " HTTP/" + std::to_string(c.version));
    auto refusal = g.check(request(c.host, {}, false, c.version));
    // check returns nothing for a request that may go on, which counts as 0 here.
    EXPECT_EQ(refusal ? refusal->status : 0, c.status);
    if (refusal) {
      EXPECT_EQ(refusal->body, R"({"detail":"Invalid host header"})");
    }
  }
  auto twice = request("127.0.0.1:18741");
  // Both values are allowed ones, so the refusal can only come from the repetition; the lower-case
  // name shows that the count ignores case.
  twice.headers.add("host", "127.0.0.1:18741");
  EXPECT_EQ(g.check(twice)->status, 400);
}

// The Host is a valid one throughout the table, so each refusal there comes from the Origin. An
// empty Origin is refused while an absent one passes, and the last row shows that a request that
// is no upgrade is not checked for its Origin.
TEST(HostGate, OriginOfUpgrades) {
  const auto g = gate();
  struct Case {
    std::optional<std::string> origin;
    bool upgrade;
    int status;
  } cases[] = {
      {std::nullopt, true, 0},  // our own capture, tests
      {"halvo://localhost", true, 0},
      {"http://localhost:5173", true, 0},
      {"http://evil.example", true, 403},
      {"null", true, 403},
      {"", true, 403},
      {"HALVO://localhost", true, 403},
      {"http://evil.example", false, 0},  // plain HTTP: the CORS layer's business
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("(none)"));
    auto refusal = g.check(request("127.0.0.1:18741", c.origin, c.upgrade));
    EXPECT_EQ(refusal ? refusal->status : 0, c.status);
  }
  // A wrong Host is refused before the Origin is looked at.
  EXPECT_EQ(g.check(request("evil.example", "halvo://localhost", true))->status, 400);
}

// The lists are compared in order: the authority as written comes first, then its other form with
// or without the default port. A port other than the default, such as 8080, gives one entry only.
TEST(HostGate, PublicUrlForms) {
  struct Case {
    const char* url;
    std::vector<std::string> hosts;
  } cases[] = {
      {"http://a.example:8080/x", {"a.example:8080"}},
      {"http://a.example", {"a.example", "a.example:80"}},
      {"https://a.example:443", {"a.example:443", "a.example"}},
      {"https://user@a.example/", {"a.example", "a.example:443"}},
      {"http://[::1]:9000/", {"[::1]:9000"}},
      {"ftp://a.example", {}},
      {"a.example", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    net::HostGate g;
    g.allow_url(c.url);
    EXPECT_EQ(g.hosts(), c.hosts);
  }
}

// Backslashes are doubled, so that a literal "\n" in the input cannot be mistaken for an escaped
// line break. Valid UTF-8 stays as it is, apart from the line and paragraph separators U+2028 and
// U+2029; bytes that form no valid character are shown one by one.
TEST(LogSafe, ControlCharactersAreVisible) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text", "plain text"},
      {"two\nlines", "two\\nlines"},
      {"fake\r\n2026-12-16 00:00:00,000 info forged", "fake\\r\\n2026-12-16 00:00:00,000 info forged"},
      {"tab\there", "tab\\there"},
      {"esc \x1b[31mred", "esc \\x1b[31mred"},
      {std::string("nul \0 byte", 10), "nul \\x00 byte"},
      {"del \x7f", "del \\x7f"},
      {"back\\slash\\n", "back\\\\slash\\\\n"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"bad \xff\xc3", "bad \\xff\\xc3"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"line\xe2\x80\xa8" "para\xe2\x80\xa9" "kept\xe2\x80\xa7", "line\\u2028para\\u2029kept\xe2\x80\xa7"},
  };
  for (const auto& c : cases) EXPECT_EQ(net::log_safe(c.in), c.out) << c.in;
  // A text longer than the limit is cut there and marked with an ellipsis.
  EXPECT_EQ(net::log_safe(std::string(10, 'a'), 4), "aaaa…");
}

}  // namespace
