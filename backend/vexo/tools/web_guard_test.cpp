/*
 * Exercises the URL guard through validate_url and is_blocked_address. The fixture swaps the
 * guard's resolver for a table, so a URL passes the scheme, name, port and address checks without
 * a DNS query, and every lookup is recorded on the way. One test compares verdicts and exact
 * messages, one looks at the address handed back for the connection, and the last feeds addresses
 * straight to the range check. The resolver is shared state, set before each fixture test and
 * taken out after it.
 */
#include "vexo/tools/web_guard.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vexo/agent/test_support.h"

namespace vexo::tools::web {
namespace {

using test_support::run_io;

// Host names of the tests resolve through this table; anything else does not resolve.
class GuardTest : public ::testing::Test {
 protected:
  // The resolver holds a pointer to this fixture, so TearDown has to take it out again before the
  // fixture is destroyed.
  void SetUp() override {
    set_resolver_for_tests([this](const std::string& host, const std::string& port) {
      lookups.push_back(host + ":" + port);
      auto it = names.find(host);
      return it == names.end() ? std::vector<Resolution>{} : it->second;
    });
  }
  void TearDown() override { set_resolver_for_tests({}); }

  UrlCheck check(std::string url) { return run_io(validate_url(url)); }

  std::map<std::string, std::vector<Resolution>> names = {
      {"public.example", {{"93.184.216.34", "93.184.216.34"}}},
      {"fake.example", {{"93.184.216.40", "127.0.0.1"}}},
      {"private.example", {{"10.0.0.5", "10.0.0.5"}}},
      {"mapped.example", {{"::ffff:10.0.0.5", "::ffff:10.0.0.5"}}},
      {"mixed.example", {{"93.184.216.34", "93.184.216.34"}, {"192.168.1.2", "192.168.1.2"}}},
      {"v6.example", {{"2606:2800:220:1::1", "2606:2800:220:1::1"}}},
  };
  std::vector<std::string> lookups;
};

TEST_F(GuardTest, RefusesWhatPointsInside) {
  struct Case {
    std::string url;
    std::string message;  // empty: safe
  };
  // The messages also fix the order of the checks. localhost and metadata.google.internal are not
  // in the table, so a lookup made first would answer "DNS resolution failed" instead of "Blocked
  // hostname".
  const Case cases[] = {
      {"not a url", "Invalid URL"},
      {"ftp://public.example/", "Blocked scheme: ftp. Only http/https allowed."},
      {"file:///etc/passwd", "Blocked scheme: file. Only http/https allowed."},
      {"http:///path", "No hostname in URL"},
      {"http://localhost:18741/", "Blocked hostname: localhost"},
      {"http://LOCALHOST./", "Blocked hostname: localhost"},
      {"http://metadata.google.internal/computeMetadata/v1/",
       "Blocked hostname: metadata.google.internal"},
      {"http://public.example:6379/", "Blocked port: 6379"},
      {"https://public.example:25/", "Blocked port: 25"},
      {"https://nowhere.example/", "DNS resolution failed for: nowhere.example"},
      {"https://private.example/", "URL resolves to blocked IP range (10.0.0.5)"},
      {"https://mapped.example/", "URL resolves to blocked IP range (::ffff:10.0.0.5)"},
      {"https://mixed.example/", "URL resolves to blocked IP range (192.168.1.2)"},
      {"http://169.254.169.254/latest/", "URL resolves to blocked IP range (169.254.169.254)"},
      {"http://[::]/", "URL resolves to blocked IP range (::)"},
      {"http://[::1]:8080/", "URL resolves to blocked IP range (::1)"},
      {"http://[::ffff:127.0.0.1]/", "URL resolves to blocked IP range (::ffff:127.0.0.1)"},
      {"http://[64:ff9b::7f00:1]/", "URL resolves to blocked IP range (64:ff9b::7f00:1)"},
      {"http://[2002:7f00:1::]/", "URL resolves to blocked IP range (2002:7f00:1::)"},
      {"http://[::127.0.0.1]/", "URL resolves to blocked IP range (::127.0.0.1)"},
      {"https://public.example/page", ""},
      {"HTTPS://public.example:8443/", ""},
      {"https://v6.example/", ""},
      {"http://93.184.216.34/", ""},
  };
  test_support::LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const UrlCheck r = check(c.url);
    EXPECT_EQ(r.safe, c.message.empty());
    EXPECT_EQ(r.message, c.message);
  }
  EXPECT_TRUE(logs.contains("warning: SSRF blocked: private.example resolved to private IP 10.0.0.5"));
}

TEST_F(GuardTest, HandsBackTheAddressItChecked) {
  EXPECT_EQ(check("https://public.example/").connect_address, "93.184.216.34");
  EXPECT_EQ(check("http://fake.example:8080/").connect_address, "127.0.0.1");
  EXPECT_EQ(check("http://[2606:2800:220:1::1]/").connect_address, "2606:2800:220:1::1");
  // Drops the lookups of the three checks above, so that the exact list below covers just the next
  // three calls, in their order.
  lookups.clear();
  check("http://93.184.216.34/");
  check("http://fake.example:8080/");
  check("https://public.example/");
  EXPECT_THAT(lookups, ::testing::ElementsAre("fake.example:8080", "public.example:443"))
      << "address literals are not looked up; the URL's port, else 443";
}

TEST(BlockedAddress, JudgesEachNetworkAndItsEdges) {
  struct Case {
    std::string address;
    bool blocked;
  };
  const Case cases[] = {
      {"0.1.2.3", true},          {"9.255.255.255", false},   {"10.0.0.0", true},
      {"10.255.255.255", true},   {"11.0.0.0", false},        {"100.63.255.255", false},
      {"100.64.0.0", true},       {"100.127.255.255", true},  {"100.128.0.0", false},
      {"127.0.0.1", true},        {"169.254.169.254", true},  {"172.15.255.255", false},
      {"172.16.0.1", true},       {"172.31.255.255", true},   {"172.32.0.0", false},
      {"192.0.0.8", true},        {"192.0.2.1", true},        {"192.168.0.1", true},
      {"198.17.255.255", false},  {"198.18.0.0", true},       {"198.19.255.255", true},
      {"198.20.0.0", false},      {"198.51.100.7", true},     {"203.0.113.9", true},
      {"224.0.0.1", true},        {"239.255.255.255", true},  {"240.0.0.1", true},
      {"255.255.255.255", true},  {"8.8.8.8", false},         {"::", true},
      {"::1", true},              {"::2", true},              {"fc00::1", true},
      {"fdff::1", true},          {"fe80::1", true},          {"febf::1", true},
      {"fec0::1", false},         {"2001:db8::1", false},     {"::ffff:8.8.8.8", false},
      {"::ffff:192.168.1.1", true}, {"::ffff:0:0", true},     {"not-an-address", true},
      {"", true},
      // IPv6 forms that carry an IPv4 address are judged as that address.
      {"64:ff9b::7f00:1", true},  {"64:ff9b::a00:5", true},   {"64:ff9b::808:808", false},
      {"64:ff9b:1::7f00:1", false}, {"2002:7f00:1::", true},  {"2002:c0a8:101::1", true},
      {"2002:808:808::1", false}, {"2003:7f00:1::", false},   {"::127.0.0.1", true},
      {"::10.0.0.5", true},       {"::a9fe:a9fe", true},      {"::8.8.8.8", false},
      {"::1:0:0:0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_blocked_address(c.address), c.blocked) << c.address;
  }
}

}  // namespace
}  // namespace vexo::tools::web
