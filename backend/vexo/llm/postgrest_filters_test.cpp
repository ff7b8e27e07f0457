// Filter values, skill ranking, the edge proxy's address rewriting and outgoing forms: the parts
// of the cloud-database client and the proxy that need no cloud.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "net/form_data.h"
#include "net/multipart.h"
#include "vexo/llm/cloud_db_client.h"
#include "vexo/llm/postgrest_filters.h"
#include "vexo/llm/proxy.h"

namespace vexo::llm {
namespace {

// Commas and parentheses pass through unescaped because the surrounding quotes already keep them
// from ending a value; only the double quote and the backslash gain a backslash.
TEST(PostgrestFilters, ValuesInListsAreQuotedAndEscaped) {
  struct Case {
    std::string value;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a,b", R"("a,b")"},
      {"x)", "\"x)\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(back\slash)", R"("back\\slash")"},
      {"a.b", R"("a.b")"},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(filters::quoted(c.value), c.quoted) << c.value;
  // The comma inside the second value must stay within its quotes, or the list would read as three
  // values.
  EXPECT_EQ(filters::in_list({"a", "b,c"}), R"(in.("a","b,c"))");
  EXPECT_EQ(filters::in_list({"consciousness"}, true), R"(not.in.("consciousness"))");
  // The wildcards stand inside the quotes together with the text, so the parenthesis and comma of
  // the text do not end the condition.
  EXPECT_EQ(filters::ilike_condition("name", "o'k),x"), R"(name.ilike."*o'k),x*")");
  EXPECT_EQ(filters::any_of({"a.eq.1", "b.eq.2"}), "(a.eq.1,b.eq.2)");
}

// Throws when the text is not a JSON array, which fails the test at its setup.
json::array skills(const char* text) { return boost::json::parse(text).as_array(); }

// Reduces rows to their ids so that order can be compared; at() throws for a row without a
// skill_id.
std::vector<std::string> ids(const json::array& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.emplace_back(r.at("skill_id").as_string());
  return out;
}

// "both" holds the two query words and leads despite zero uses. Of the rows with one word, nine
// uses beat one, and the two rows with one use each keep their list order. The upper-case tag
// shows that case does not matter.
TEST(SkillRanking, ScoreThenUsageThenListOrder) {
  const auto list = skills(R"([
    {"skill_id":"one-hit","title":"Deploy a site","times_used":1},
    {"skill_id":"both","title":"Deploy to Vercel","times_used":0},
    {"skill_id":"one-hit-used","problem":"vercel build fails","times_used":9},
    {"skill_id":"tagged","tags":[{"name":"VERCEL"}],"times_used":1},
    {"skill_id":"miss","title":"Write a letter"}
  ])");
  EXPECT_EQ(ids(rank_skills(list, "deploy vercel", 10)),
            (std::vector<std::string>{"both", "one-hit-used", "one-hit", "tagged"}));
  // The limit applies after ranking: "one-hit-used" is third in the list and still makes the first
  // two.
  EXPECT_EQ(ids(rank_skills(list, "deploy vercel", 2)),
            (std::vector<std::string>{"both", "one-hit-used"}));
  // No words: the first skills in list order.
  EXPECT_EQ(ids(rank_skills(list, "   ", 2)), (std::vector<std::string>{"one-hit", "both"}));
  // Words that match nothing give no rows, unlike the blank query above, which falls back to the
  // list.
  EXPECT_TRUE(rank_skills(list, "nothing-matches", 5).empty());
}

// The word is found in an object under "tag" or another key, in a list that also holds a number,
// and in a plain string. Null tags do no harm, as row "e" matches by its category; only "f" has
// the word nowhere.
TEST(SkillRanking, TagsTextCoversEveryShape) {
  const auto list = skills(R"([
    {"skill_id":"a","tags":[{"tag":"kubernetes"}]},
    {"skill_id":"b","tags":[{"other":"kubernetes"}]},
    {"skill_id":"c","tags":["kubernetes", 3]},
    {"skill_id":"d","tags":"kubernetes, docker"},
    {"skill_id":"e","tags":null,"category":"Kubernetes"},
    {"skill_id":"f","tags":[]}
  ])");
  EXPECT_EQ(ids(rank_skills(list, "kubernetes", 10)),
            (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

// Row "c" has the word only in its category, which this search does not look at, and an empty
// query keeps all rows.
TEST(SkillRanking, PublicSearchKeepsRowsWithAnyWord) {
  const auto list = skills(R"([
    {"skill_id":"a","title":"Invoice PDFs"},
    {"skill_id":"b","solution":"use the CRM export"},
    {"skill_id":"c","category":"invoice"}
  ])");
  EXPECT_EQ(ids(filter_public_skills(list, "invoice crm")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ids(filter_public_skills(list, "")).size(), 3u);
}

// Scheme, host, port and fragment go, and percent escapes stay as written. The proxy's own
// trailing slash must not double, and an address without a path gains none.
TEST(ProxiedUrl, PathAndQueryKeptEverythingElseDropped) {
  struct Case {
    std::string url;
    std::string expected;
  };
  const std::string proxy = "https://edge.test/functions/v1/proxy/";
  const Case cases[] = {
      {"https://api.twilio.com:8443/p/q?x=1#frag",
       "https://edge.test/functions/v1/proxy/twilio/p/q?x=1"},
      {"https://api.twilio.com", "https://edge.test/functions/v1/proxy/twilio"},
      {"https://api.twilio.com/", "https://edge.test/functions/v1/proxy/twilio/"},
      {"http://h/a%20b/c?q=a%2Cb&r=2",
       "https://edge.test/functions/v1/proxy/twilio/a%20b/c?q=a%2Cb&r=2"},
      {"/relative/path?z=9", "https://edge.test/functions/v1/proxy/twilio/relative/path?z=9"},
  };
  for (const auto& c : cases) EXPECT_EQ(proxied_url(proxy, "twilio", c.url), c.expected) << c.url;
}

// Mixed case passes; the refused texts are empty, without hyphens, with a letter beyond f, or one
// digit too long.
TEST(ProxiedUrl, UuidText) {
  EXPECT_TRUE(is_uuid_text("22222222-2222-4222-8222-22222222abCD"));
  for (const char* bad :
       {"", "not-a-uuid", "22222222222242228222222222222222",
        "22222222-2222-4222-8222-22222222222g", "22222222-2222-4222-8222-2222222222222"}) {
    EXPECT_FALSE(is_uuid_text(bad)) << bad;
  }
}

TEST(OutgoingForm, PartsReadBackAsSent) {
  // The explicit length of 11 keeps the bytes after the NUL, and the CRLF with two hyphens
  // resembles a delimiter without being one.
  const std::string binary("\x89PNG\r\n--\0zz", 11);
  const auto form = net::encode_form({
      net::FormPart{"file", std::string("re\"port\r\n.pdf"), "application/pdf\r\nX-Evil: 1",
                    binary},
      net::FormPart{"org_uuid", std::nullopt, "", "org-1"},
      net::FormPart{"origin", std::nullopt, "", ""},
  });
  const auto parts = net::parse_multipart(form.content_type, form.body);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "file");
  // The quote arrives as %22 and the CR and LF as one blank each, and neither is turned back on
  // reading.
  EXPECT_EQ(parts[0].filename, std::optional<std::string>("re%22port  .pdf"));
  // With its line breaks gone, the second header is mere text in the content type's value.
  EXPECT_EQ(parts[0].content_type, "application/pdfX-Evil: 1");
  EXPECT_EQ(parts[0].data, binary);
  EXPECT_FALSE(parts[0].headers.has("X-Evil"));
  EXPECT_EQ(parts[1].name, "org_uuid");
  EXPECT_EQ(parts[1].filename, std::nullopt);
  EXPECT_EQ(parts[1].data, "org-1");
  EXPECT_EQ(parts[2].data, "");
}

}  // namespace
}  // namespace vexo::llm
