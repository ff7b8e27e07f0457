/*
 * Exercises the parsers on literal input, with no network or database. One group covers pasted
 * headers, cookie values and the authorization hash; the other feeds in small renderer answers
 * shaped like the service's and checks the flattened result. Serialized text is compared exactly
 * for list items, so the order in which the parser adds their keys counts there.
 */
#include "vexo/integrations/youtube_music_parse.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace ytm = vexo::integrations::ytm;
namespace json = boost::json;

// The rows cover both copy formats, CRLF endings and refusals. The request line "POST /browse
// HTTP/2" has no colon and must be passed over, and "Accept" must not be kept.
TEST(PastedHeaders, BothCopiedFormsAnyCaseAndWhatIsMissing) {
  struct Case {
    const char* name;
    std::string raw;
    std::string kept;   // compact JSON, or "" when refused
    std::string error;  // the refusal's names
  };
  const std::vector<Case> cases = {
      {"name: value lines, any case",
       "POST /browse HTTP/2\nCookie: SAPISID=s1; a=b\nX-Goog-AuthUser: 0\nUser-Agent: UA\nAccept: */*\n",
       R"({"cookie":"SAPISID=s1; a=b","x-goog-authuser":"0","user-agent":"UA"})", ""},
      {"two-line form with pseudo headers",
       ":authority:\nmusic.youtube.com\ncookie:\n__Secure-3PAPISID=s3\nx-goog-authuser:\n1\nx-goog-visitor-id:\nVV\n",
       R"({"cookie":"__Secure-3PAPISID=s3","x-goog-authuser":"1","x-goog-visitor-id":"VV"})", ""},
      {"one-line pseudo headers and CRLF",
       ":authority: music.youtube.com\r\ncookie: SAPISID=x\r\nx-goog-authuser: 0\r\n",
       R"({"cookie":"SAPISID=x","x-goog-authuser":"0"})", ""},
      {"no SAPISID", "cookie: SID=1\nx-goog-authuser: 0", "", "a SAPISID cookie"},
      {"nothing usable", "hello", "", "a SAPISID cookie, x-goog-authuser"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty `kept` marks a row that must be refused. ADD_FAILURE catches the case where nothing
    // is thrown, and the full message is compared so that the order of the missing names is fixed
    // too.
    if (c.kept.empty()) {
      try {
        ytm::parse_pasted_headers(c.raw);
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "The pasted headers lack: " + c.error +
                                             ". Copy the request headers of a signed-in /browse request.");
      }
    } else {
      // The result goes through text as it does in setup_with_headers(), and both sides are
      // compared as parsed values, so key order does not matter here.
      EXPECT_EQ(json::parse(json::serialize(ytm::parse_pasted_headers(c.raw))), json::parse(c.kept));
    }
  }
  // The plain cookie comes first here, which shows that the choice goes by name and not by
  // position.
  EXPECT_EQ(ytm::sapisid_of("SAPISID=a; __Secure-3PAPISID=b"), "b");
  EXPECT_EQ(ytm::sapisid_of("SAPISID=a=="), "a==");
  EXPECT_EQ(ytm::sapisid_of("SID=x"), "");
}

TEST(PastedHeaders, TheHashIsSha1OfTimeSapisidAndOrigin) {
  // sha1("1700000000 abc https://music.youtube.com")
  EXPECT_EQ(ytm::sapisid_hash(1700000000, "abc", "https://music.youtube.com"),
            "SAPISIDHASH 1700000000_2f3ec011e870f3fbd0238c090c2062c208cead32");
  // Empty input must still give a full digest of 40 hex digits.
  EXPECT_EQ(ytm::sapisid_hash(1, "", "").size(), std::string("SAPISIDHASH 1_").size() + 40);
}

// Uses three tiles, of which the first creates a playlist and has no browse id, so two remain.
// "1,204 tracks" must give the count "1204", and the tile without such a run must have no count
// key.
TEST(Renderers, PlaylistsTracksAndContinuations) {
  const auto playlists = ytm::parse_playlists(json::parse(R"({"contents":{"grid":{"items":[
    {"musicTwoRowItemRenderer":{"title":{"runs":[{"text":"New playlist"}]},"navigationEndpoint":{"createPlaylistEndpoint":{}}}},
    {"musicTwoRowItemRenderer":{"title":{"runs":[{"text":"Road trip"}]},
      "subtitle":{"runs":[{"text":"Playlist"},{"text":" • "},{"text":"1,204 tracks"}]},
      "navigationEndpoint":{"browseEndpoint":{"browseId":"VLPL1"}}}},
    {"musicTwoRowItemRenderer":{"title":{"runs":[{"text":"Quiet"}]},"subtitle":{"runs":[{"text":"Playlist"}]},
      "navigationEndpoint":{"browseEndpoint":{"browseId":"VLPL2"}}}}]}}})"));
  ASSERT_EQ(playlists.size(), 2u);
  EXPECT_EQ(json::serialize(playlists[0]), R"({"title":"Road trip","playlistId":"PL1","count":"1204"})");
  EXPECT_EQ(json::serialize(playlists[1]), R"({"title":"Quiet","playlistId":"PL2"})");

  // The second column links an artist and an album; only the artist may reach the list. The shelf
  // sits under the continuation key, as on a follow-up page, and its token must come back with the
  // items.
  const auto page = ytm::parse_tracks(json::parse(R"({"continuationContents":{"musicPlaylistShelfContinuation":{
    "contents":[{"musicResponsiveListItemRenderer":{"flexColumns":[
      {"musicResponsiveListItemFlexColumnRenderer":{"text":{"runs":[{"text":"Song"}]}}},
      {"musicResponsiveListItemFlexColumnRenderer":{"text":{"runs":[{"text":"A","navigationEndpoint":{"browseEndpoint":{"browseId":"UCa",
        "browseEndpointContextSupportedConfigs":{"browseEndpointContextMusicConfig":{"pageType":"MUSIC_PAGE_TYPE_ARTIST"}}}}},
        {"text":" • "},{"text":"Album X","navigationEndpoint":{"browseEndpoint":{"browseId":"MPRE1",
        "browseEndpointContextSupportedConfigs":{"browseEndpointContextMusicConfig":{"pageType":"MUSIC_PAGE_TYPE_ALBUM"}}}}}]}}}],
      "playlistItemData":{"videoId":"v1","playlistSetVideoId":"S1"}}}],
    "continuations":[{"nextContinuationData":{"continuation":"NEXT"}}]}}})"));
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(json::serialize(page.items[0]),
            R"({"title":"Song","artists":[{"name":"A","id":"UCa"}],"videoId":"v1","setVideoId":"S1"})");
  EXPECT_EQ(page.continuation, "NEXT");
  // An answer without a shelf is an empty page, not an error.
  EXPECT_TRUE(ytm::parse_search(json::parse(R"({"contents":{"messageRenderer":{}}})")).items.empty());
  EXPECT_EQ(ytm::search_params("songs"), "EgWKAQIIAWoMEA4QChADEAQQCRAF");
  EXPECT_FALSE(ytm::search_params("podcasts").has_value());
}
