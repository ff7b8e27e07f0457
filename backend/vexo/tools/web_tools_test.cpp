// web_fetch and web_search against the loopback fake of tests/fakes/web: host names of the
// tests resolve, through the guard's test resolver, to public-looking addresses whose
// connections go to the fake.

#include <filesystem>
#include <map>

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/client.h"
#include "testing/fake_process.h"
#include "vexo/agent/test_support.h"
#include "vexo/tools/html_extract.h"
#include "vexo/tools/web_fetch.h"
#include "vexo/tools/web_guard.h"
#include "vexo/tools/web_search.h"
#include "vexo/utils/utf8.h"

namespace vexo::tools::web {
namespace {

namespace json = boost::json;
using test_support::run_io;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The fake web, started once for the suite.
struct FakeWeb {
  // Beside the fake cloud, whose folder the test runner names.
  static std::filesystem::path directory() {
    const char* cloud = std::getenv("HALVO_FAKE_CLOUD_DIR");
    return cloud ? std::filesystem::path(cloud).parent_path() / "web"
                 : std::filesystem::path(__FILE__).parent_path() / "../../../tests/fakes/web";
  }
  // Port 0 lets the system pick a free port, so runs side by side do not collide.
  halvo::testing::FakeProcess process{{"node", "server.mjs", "--port", "0"}, directory(),
                                      "FAKE_WEB_PORT", "fake web"};
  // Must stay below `process`: members are initialised in the order of their declaration, and the
  // port is known only once the process exists.
  int port = process.port();

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  // Requests the fake has seen whose path begins with `prefix`.
  json::array requests(std::string_view prefix = "/") const {
    net::ClientRequest req;
    req.url = base() + "/__admin/requests";
    auto res = run_io(net::http_client().fetch(req));
    json::array out;
    const json::value all = json::parse(res.body);
    for (const auto& r : all.as_array()) {
      if (std::string_view(r.at("path").as_string()).starts_with(prefix)) out.push_back(r);
    }
    return out;
  }
};

class WebToolsTest : public ::testing::Test {
 protected:
  // One server process serves all tests of the suite, so its request log grows from test to test.
  // Tests therefore look at the last entry or count paths of their own.
  static void SetUpTestSuite() { fake = new FakeWeb; }
  static void TearDownTestSuite() {
    delete fake;
    fake = nullptr;
  }
  void SetUp() override {
    // The fetch cache outlives a single test; an entry left over from an earlier one would answer
    // without a download and upset the counts.
    clear_fetch_cache();
    set_resolver_for_tests([this](const std::string& host, const std::string&) {
      lookups.push_back(host);
      // The guard judges the first address and the connection goes to the second. news.example and
      // other.example thus pass as public while their traffic reaches the fake on loopback;
      // inside.example is refused for its mapped private address. A name not listed does not
      // resolve.
      static const std::map<std::string, std::vector<Resolution>> names = {
          {"news.example", {{"93.184.216.34", "127.0.0.1"}}},
          {"other.example", {{"93.184.216.35", "127.0.0.1"}}},
          {"inside.example", {{"::ffff:10.0.0.5", "127.0.0.1"}}},
      };
      auto it = names.find(host);
      return it == names.end() ? std::vector<Resolution>{} : it->second;
    });
    // Saved before the replacement so that TearDown can put it back. Both engines point at the
    // same fake, which tells them apart by path: /search for the first, /html/ for the second.
    saved_engines = search_engines();
    search_engines() = {fake->base(), fake->base()};
  }
  // Everything changed here is shared by the whole process. The clock matters most: the cache test
  // installs a function that refers to a local variable, which must not be called once that test
  // has ended.
  void TearDown() override {
    set_resolver_for_tests({});
    search_engines() = saved_engines;
    net::clock() = saved_clock;
    fetch_timeout() = saved_timeout;
  }

  // The fake's port has to be in the URL, since the resolver supplies only the address to connect
  // to.
  std::string page(std::string_view path, std::string_view host = "news.example") const {
    return "http://" + std::string(host) + ":" + std::to_string(fake->port) + std::string(path);
  }
  std::string fetch(std::string url, std::string format = "") {
    json::object args{{"url", url}};
    // An empty format leaves the argument out altogether, so the handler's default applies.
    if (!format.empty()) args["format"] = format;
    auto ctx = ToolContext::tunnel();
    return run_io(handle_web_fetch(ctx, args));
  }
  std::string search(std::string query, int max_results = 5) {
    auto ctx = ToolContext::tunnel();
    return run_io(handle_web_search(ctx, json::object{{"query", query}, {"max_results", max_results}}));
  }
  // Counts by prefix: "/article" would also count "/article?cache", but not the other way round.
  std::size_t downloads(std::string_view path) const { return fake->requests(path).size(); }

  static FakeWeb* fake;
  std::vector<std::string> lookups;  // the host names the guard asked the resolver for
  SearchEngines saved_engines;
  // Read when the fixture is constructed, before a test body can change the clock or the timeout.
  net::Clock saved_clock = net::clock();
  std::chrono::milliseconds saved_timeout = fetch_timeout();
};
FakeWeb* WebToolsTest::fake = nullptr;

TEST_F(WebToolsTest, RefusesInsideAddressesAtTheStartAndAtEachRedirect) {
  struct Case {
    std::string url;
    std::string answer;
  };
  // In the redirect cases the first address passes the guard and only the target is refused, so
  // the answer names the target. example.org is not in the resolver's table; the port message
  // shows that ports are judged before the lookup.
  const Case cases[] = {
      {"", "Error: No URL provided"},
      {"http://localhost:18741/", "Error: Blocked hostname: localhost"},
      {"http://example.org:6379/", "Error: Blocked port: 6379"},
      {page("/article", "inside.example"), "Error: URL resolves to blocked IP range (::ffff:10.0.0.5)"},
      {page("/redirect?to=http://169.254.169.254/latest/meta-data/"),
       "Error: URL resolves to blocked IP range (169.254.169.254)"},
      {page("/redirect?to=http://192.168.1.1/"), "Error: URL resolves to blocked IP range (192.168.1.1)"},
      {page("/redirect?to=http://localhost/"), "Error: Blocked hostname: localhost"},
      {"nowhere.example/page", "Error: DNS resolution failed for: nowhere.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(fetch(c.url), c.answer);
  }
  // Addresses that carry a loopback IPv4 address, and schemes judged before any lookup.
  const Case carried[] = {
      {"http://[64:ff9b::7f00:1]/", "Error: URL resolves to blocked IP range (64:ff9b::7f00:1)"},
      {"http://[2002:7f00:1::]/", "Error: URL resolves to blocked IP range (2002:7f00:1::)"},
      {"http://[::127.0.0.1]/", "Error: URL resolves to blocked IP range (::127.0.0.1)"},
      {"FTP://x", "Error: Only http and https addresses can be fetched"},
      {"ftp://news.example/", "Error: Only http and https addresses can be fetched"},
      {"file:///etc/passwd", "Error: Only http and https addresses can be fetched"},
      {"mailto:someone@news.example", "Error: Only http and https addresses can be fetched"},
      {"javascript:alert(1)", "Error: Only http and https addresses can be fetched"},
  };
  // The cases above did look up names. Starting from an empty list lets the check after the loop
  // show that address literals and refused schemes never reach the resolver.
  lookups.clear();
  for (const auto& c : carried) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(fetch(c.url), c.answer);
  }
  EXPECT_THAT(lookups, ::testing::IsEmpty());
  // Without a scheme a host and port are an address, taken as https.
  EXPECT_EQ(fetch("nowhere.example:8080/page"), "Error: DNS resolution failed for: nowhere.example");
  // The scheme's case does not matter: the page is fetched under its lower-case form.
  const std::string upper = "HTTP" + page("/article").substr(4);
  EXPECT_THAT(fetch(upper), StartsWith("**Tide gauges in the harbour** (" + page("/article") + ")"));

  // A redirect to a safe host is followed, and the connection goes to its checked address.
  const std::string moved = fetch(page("/redirect?to=" + page("/article", "other.example")));
  EXPECT_THAT(moved, StartsWith("**Tide gauges in the harbour** ("));
  // The request that was redirected has a path starting with /redirect, so the last /article entry
  // is the second hop. Its Host header carries the name from the URL, although the connection went
  // to 127.0.0.1.
  auto last = fake->requests("/article").back().as_object();
  EXPECT_EQ(last.at("headers").at("host").as_string(), "other.example:" + std::to_string(fake->port));
}

// Fetches one article in all three formats. The cache keeps formats apart, so each call is a
// download of its own.
TEST_F(WebToolsTest, AnswersTheMainTextAsMarkdown) {
  const std::string url = page("/article");
  const std::string answer = fetch(url);
  EXPECT_THAT(answer, StartsWith("**Tide gauges in the harbour** (" + url + ")\n\n"));
  EXPECT_THAT(answer, HasSubstr("# Tide gauges in the harbour"));
  EXPECT_THAT(answer, HasSubstr("*six*"));
  EXPECT_THAT(answer, HasSubstr("| Gauge | Level (m) |\n| --- | --- |\n| North pier | 2.31 |\n"
                                "| South pier | 2.29 |"));
  EXPECT_THAT(answer, HasSubstr("- Measured every minute\n- Published hourly"));
  EXPECT_THAT(answer, HasSubstr("send it to the public service, which"));
  // Covers link targets, images, page furniture, script and style. The text of a link must survive
  // without its address, which is why "](" may not occur while the sentence checked above does.
  for (const char* absent : {"https://tides.example", "](", "gauge.jpg", "![", "About us",
                             "cookies", "Another story", "All rights reserved", "tracking",
                             "color: #333"}) {
    EXPECT_THAT(answer, Not(HasSubstr(absent))) << absent;
  }
  const std::string text = fetch(url, "text");
  // Skips the heading line, which is bold in the text format too and would fail the check for "**"
  // below.
  const std::string text_body = text.substr(text.find("\n\n") + 2);
  EXPECT_THAT(text_body, StartsWith("Tide gauges in the harbour\n\nThe harbour authority installed six new"));
  EXPECT_THAT(text_body, HasSubstr("\n\nGauge | Level (m)\nNorth pier | 2.31\n"));
  EXPECT_THAT(text_body, Not(HasSubstr("**")));
  EXPECT_THAT(text_body, Not(HasSubstr("#")));

  // In this format the page's markup follows the heading unextracted, from its doctype on.
  const std::string html = fetch(url, "html");
  EXPECT_THAT(html, StartsWith("**Tide gauges in the harbour** (" + url + ")\n\n<!DOCTYPE html>"));

  auto seen = fake->requests("/article").back().as_object().at("headers").as_object();
  EXPECT_EQ(seen.at("accept-encoding").as_string(), "identity") << "only what we decode";
  EXPECT_EQ(seen.at("sec-fetch-mode").as_string(), "navigate");
  EXPECT_THAT(std::string(seen.at("user-agent").as_string()), HasSubstr("Chrome/122.0.0.0"));
}

TEST_F(WebToolsTest, ContentBranches) {
  struct Case {
    std::string path;
    std::string start;    // of the answer after the URL line when it has one
    std::string holds;
  };
  // An empty `holds` matches any answer. /latin1 checks that a page in another encoding arrives as
  // UTF-8. Errors and non-HTML content come without the title and URL heading.
  const Case cases[] = {
      {"/pdf", "Non-HTML content (application/pdf). First 2000 chars:\n\n%PDF-1.4\nxxx", ""},
      {"/json", "Non-HTML content (application/json). First 2000 chars:\n\n{\"ok\":true", ""},
      {"/missing", "HTTP error 404 fetching " + page("/missing") + ": Not Found", ""},
      {"/latin1", "**Café** (" + page("/latin1") + ")\n\n", "# Café crème à la française"},
      {"/form-page", "**Form page** (", "This text sits inside a form"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string answer = fetch(page(c.path));
    EXPECT_THAT(answer, StartsWith(c.start));
    EXPECT_THAT(answer, HasSubstr(c.holds));
  }
  const std::string pdf = fetch(page("/pdf"));
  // size() counts bytes, so the sum works out only because the first 2000 characters of this file
  // are single-byte ones.
  EXPECT_EQ(pdf.size(), std::string("Non-HTML content (application/pdf). First 2000 chars:\n\n").size() + 2000);

  const std::string long_page = fetch(page("/long"));
  // The limit of 10,000 characters takes in the heading line, and the marker comes on top: 10,000
  // + 17 = 10,017.
  EXPECT_EQ(utils::utf8_length(long_page), 10'000 + std::string("\n\n... [truncated]").size());
  EXPECT_THAT(long_page, ::testing::EndsWith("\n\n... [truncated]"));

  // Shortened only after the fetches above, which need the normal limit. 100 ms against a reply
  // delayed by 5000 ms leaves a wide margin; TearDown restores the old value.
  fetch_timeout() = std::chrono::milliseconds(100);
  EXPECT_EQ(fetch(page("/slow?ms=5000")), "Timeout fetching " + page("/slow?ms=5000"));

  // The fake's own address is refused when it is written in the URL; it can be reached only
  // through a name the test resolver maps to it.
  EXPECT_EQ(fetch(page("/nothing-here", "127.0.0.1")),
            "Error: URL resolves to blocked IP range (127.0.0.1)");
}

TEST_F(WebToolsTest, CachesAnswersForFifteenMinutesPerFormat) {
  auto now = std::chrono::steady_clock::now();
  // Captured by reference, so adding to `now` moves the clock the cache sees and no real waiting
  // is needed.
  net::clock().now_steady = [&now] { return now; };
  // The query gives this test a path of its own in the fake's log, apart from the /article
  // requests of other tests.
  const std::string url = page("/article?cache");
  const std::string first = fetch(url);
  EXPECT_EQ(fetch(url), first);
  EXPECT_EQ(downloads("/article?cache"), 1u);
  fetch(url, "text");
  EXPECT_EQ(downloads("/article?cache"), 2u) << "another format is another entry";
  // At 899 s the first entry still answers. Two seconds later, at 901 s, it is gone, which also
  // shows that a hit does not extend an entry's life: renewed at 899 s it would still be there.
  now += std::chrono::seconds(899);
  fetch(url);
  EXPECT_EQ(downloads("/article?cache"), 2u);
  now += std::chrono::seconds(2);
  fetch(url);
  EXPECT_EQ(downloads("/article?cache"), 3u) << "an entry lives 900 s";
  fetch(page("/missing?cache"));
  fetch(page("/missing?cache"));
  EXPECT_EQ(downloads("/missing?cache"), 2u) << "failures are not kept";
}

// Words in the query steer the fake: "down" makes the first engine answer 500, "ddg-down" the
// second. The numbered list shows which engine supplied the results.
TEST_F(WebToolsTest, SearchesTheFirstEngineThenTheSecond) {
  test_support::LogCapture logs;
  EXPECT_EQ(search("q"),
            "Search results for 'q':\n\n1. **T1**\n   https://a.example/\n   s1\n\n"
            "2. **T2**\n   https://b.example/page\n   s2");
  // D2 has no snippet, so its last line is just the three blanks of the indent. D1's address
  // contains a real blank because the redirect parameter is fully decoded.
  EXPECT_EQ(search("down q"),
            "Search results for 'down q':\n\n1. **D1**\n   https://c.example/a b?x=1&y=A\n"
            "   d1 snippet\n\n2. **D2**\n   https://d.example/\n   ");
  EXPECT_TRUE(logs.contains("warning: Brave search failed: HTTP 500"));
  EXPECT_EQ(search("down q", 1),
            "Search results for 'down q':\n\n1. **D1**\n   https://c.example/a b?x=1&y=A\n"
            "   d1 snippet");
  EXPECT_EQ(search("nothing"),
            "Search failed for 'nothing'. Both Brave and DDG returned no results.");
  // Two failing engines give the same answer as two empty ones; only the log tells them apart.
  EXPECT_EQ(search("down ddg-down"),
            "Search failed for 'down ddg-down'. Both Brave and DDG returned no results.");
  EXPECT_TRUE(logs.contains("warning: DDG search failed: HTTP 500"));
  EXPECT_EQ(search(""), "Error: No query provided");
  // The empty query just before sent no request, so the last entry is still the one for "down
  // ddg-down".
  auto ddg = fake->requests("/html/").back().as_object();
  EXPECT_EQ(ddg.at("body").as_string(), "q=down%20ddg-down");
}

TEST(HtmlExtract, FallsBackWhenTheMainTextIsThin) {
  // Little running text in the chosen part, plenty in the body: the simple extraction of the
  // page's main part stands in, links kept, images and boilerplate left out.
  std::string filler;
  for (int i = 0; i < 30; ++i) filler += "<span>word" + std::to_string(i) + " of filler text here</span> ";
  // The text sits in spans and a div inside a form, with no paragraph at all.
  const std::string page = "<html><head><title> Thin </title></head><body><form><div>" + filler +
                           "<a href=\"https://x.example/\">a link</a><img src=\"i.png\"></div>"
                           "<div class=\"sidebar-box\">side</div></form></body></html>";
  const auto md = extract_content(page, "https://x.example/", "markdown");
  EXPECT_EQ(md.title, "Thin");
  EXPECT_THAT(md.content, HasSubstr("word29 of filler text here [a link](https://x.example/)"));
  EXPECT_THAT(md.content, Not(HasSubstr("side")));
  EXPECT_THAT(md.content, Not(HasSubstr("i.png")));
  const auto text = extract_content(page, "https://x.example/", "text");
  // In text form each span becomes a line of its own, whereas the Markdown above joins them with
  // blanks.
  EXPECT_THAT(text.content, StartsWith("word0 of filler text here\nword1 of filler text here\n"));
  // The last argument limits the content: exactly 20 characters come back, with no truncation
  // marker added at this level.
  EXPECT_EQ(extract_content(page, "", "markdown", 20).content.size(), 20u);

  // Blanks around the lines and at both ends go, and the four line breaks after "a" shrink to two,
  // that is one empty line.
  EXPECT_EQ(clean_text("\n\n a\n\n\n\nb\n\nc \n"), "a\n\nb\n\nc");
}

}  // namespace
}  // namespace vexo::tools::web
