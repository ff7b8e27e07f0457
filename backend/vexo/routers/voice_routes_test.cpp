// The speech and dictation routes against the fake ElevenLabs service of the fake cloud.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "net/app.h"
#include "net/form_data.h"
#include "testing/fake_cloud_driver.h"
#include "testing/temp_dir.h"
#include "vexo/config/child_env.h"
#include "vexo/config/settings.h"
#include "vexo/routers/routers.h"
#include "testing/run_io.h"
#include "vexo/voice/tts.h"

namespace vexo::routers {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;

using llm::get_halvo_auth_client;

// Runs the app in process with only the speech routes mounted, while the speech client's HTTP
// calls go to the fake cloud. Audio files, if a route wrote them, would land in a temporary folder
// that lives as long as the test object.
class SpeakRouteTest : public llm::fake_cloud::CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    config::set_child_variable("ELEVENLABS_BASE_URL", fake().remote_url() + "/v1");
    config::settings().ELEVENLABS_API_KEY = "xi-test-key";
    config::settings().AUDIO_DIR = dir_.path();
    // The reset comes after the address, key and folder are in place, so that a client left over
    // from an earlier test cannot carry that test's values into this one.
    voice::reset_elevenlabs_tts();
    app_.include(tts_router());
  }
  void TearDown() override {
    // The variable is not part of the test object and would outlast it, so it is removed here, and
    // the client that may have used it is dropped before the base class takes its part down.
    config::unset_child_variable("ELEVENLABS_BASE_URL");
    voice::reset_elevenlabs_tts();
    CloudTest::TearDown();
  }
  // On the one loop: the speech client keeps its connections there between requests.
  net::Response post(const json::value& body) {
    net::Request req;
    req.method = "POST";
    // EXPECT and not ASSERT: the ASSERT macros return without a value, which does not compile in a
    // function that returns a Response.
    EXPECT_TRUE(net::parse_target("/api/tts/speak", req));
    req.body = json::serialize(body);
    req.headers.set("Content-Type", "application/json");
    return halvo::testing::run_io(app_.handle(req));
  }
  // Looks at the body alone. A test that cares about the status has to call post() itself; a body
  // that is not a JSON object throws and fails the test.
  json::object speak(const json::value& body) {
    return json::parse(post(body).body).as_object();
  }
  // Reads the newest body the fake service recorded, so at least one request must have reached it
  // first: back() on an empty array is undefined.
  json::value sent_settings() {
    const auto st = fake().admin("GET", "elevenlabs/state");
    return st.at("bodies").as_array().back().at("voice_settings");
  }
  halvo::testing::TempDir dir_{"vexo-speak"};
  net::App app_;
};

TEST_F(SpeakRouteTest, SpeaksWithThePresetOfTheEmotion) {
  fake().script({json::object{{"path", "/v1/text-to-speech/*"}, {"text", std::string(32000, 'x')}}});
  const auto a = speak(json::object{{"text", "Salut"}, {"emotion", "happy"}});
  EXPECT_EQ(a.at("success"), true);
  // The filler is not real audio, so the length can only come from the byte count: 32000 bytes
  // over 2000 ms is 16 bytes per millisecond, or 128 kbit/s.
  EXPECT_EQ(a.at("duration_ms"), 2000);
  // Base64 writes 4 characters for each started group of 3 bytes: 32000 bytes make 10667 groups,
  // hence 42668 characters.
  EXPECT_EQ(a.at("audio_base64").as_string().size(), 42668u);
  EXPECT_FALSE(a.contains("audio_path"));
  // The scripted answer stands in for the service: the real one checks the body.
  const auto log = fake().log({{"path_prefix", "/v1/text-to-speech/"}});
  ASSERT_EQ(log.size(), 1u);
  // Comparing the serialized text pins the order of the fields as well as their values. Boost.JSON
  // writes doubles with an exponent, so 0.4 reads 4E-1.
  EXPECT_EQ(json::serialize(log[0].at("json")),
            R"({"text":"Salut","model_id":"eleven_multilingual_v2","voice_settings":{"stability":4E-1,"similarity_boost":7.5E-1,"style":3E-1,"use_speaker_boost":true}})");
  EXPECT_EQ(log[0].at("path"), "/v1/text-to-speech/XZYCMCKs0kk1lmAYcYpH");

  // An emotion without a preset is not an error: the text is still spoken, with stability 0.5 and
  // style 0 where "happy" sent 0.4 and 0.3.
  const auto b = speak(json::object{{"text", "Salut"}, {"emotion", "grumpy"}});
  EXPECT_EQ(b.at("success"), true);
  EXPECT_EQ(json::serialize(sent_settings()),
            R"({"stability":5E-1,"similarity_boost":7.5E-1,"style":0,"use_speaker_boost":true})");
}

TEST_F(SpeakRouteTest, FailuresAreAnswered200) {
  config::settings().ELEVENLABS_API_KEY = "xi-revoked";
  const auto refused = speak(json::object{{"text", "Salut"}});
  EXPECT_EQ(refused.at("success"), false);
  EXPECT_TRUE(refused.at("error").as_string().starts_with("ElevenLabs API error (401): "));

  // The key changes without a reset of the speech client, so this holds only if the route looks at
  // the current setting on each request.
  config::settings().ELEVENLABS_API_KEY.clear();
  EXPECT_EQ(json::serialize(speak(json::object{{"text", "Salut"}})),
            R"({"success":false,"error":"not_configured"})");
  EXPECT_EQ(fake().log({{"path_prefix", "/v1/"}}).size(), 1u);  // only the refused one

  // A body without its text is stopped by validation and gets a real error status, unlike the
  // failures above, which are told through "success" and "error".
  EXPECT_EQ(post(json::object{}).status, 422);
}

}  // namespace
}  // namespace vexo::routers

namespace vexo::routers {
namespace {

// The dictation route against the fake cloud's transcription service: the gateway of the active
// team first, then the user's OpenAI key, then the edge proxy.
class TranscribeRouteTest : public llm::fake_cloud::TeamCloudTest {
 protected:
  void SetUp() override {
    TeamCloudTest::SetUp();
    config::set_child_variable("OPENAI_BASE_URL", fake().remote_url() + "/v1");
    // The subfolder is not created here: the route has to make it when it first stores a clip, and
    // stored() copes with its absence.
    config::settings().AUDIO_DIR = dir_.path() / "audio";
    // Tests start without a key of the user's own, so the direct service is out of play until a
    // test sets one.
    config::settings().OPENAI_API_KEY.clear();
    app_.include(transcribe_router());
  }
  void TearDown() override {
    config::unset_child_variable("OPENAI_BASE_URL");
    TeamCloudTest::TearDown();
  }
  // Defaults describe a clip of 404 bytes that the fake transcription service accepts, so a test
  // overrides only the field it is about.
  struct Upload {
    std::string filename = "clip.webm";
    std::string content_type = "audio/webm";
    std::string data = std::string("\x1a\x45\xdf\xa3", 4) + std::string(400, 'w');
    // Without a value the form has no such field at all; an empty string sends the field with
    // nothing in it. The route is tested with both.
    std::optional<std::string> language;
  };
  net::Response post(const Upload& u) {
    std::vector<net::FormPart> parts{{"file", u.filename, u.content_type, u.data}};
    if (u.language) parts.push_back({"language", std::nullopt, "", *u.language});
    auto form = net::encode_form(parts);
    net::Request req;
    req.method = "POST";
    EXPECT_TRUE(net::parse_target("/api/transcribe", req));
    // Only the body is moved out of the form. Its content type is still needed on the next line,
    // since it names the boundary that separates the parts of this very body.
    req.body = std::move(form.body);
    req.headers.set("Content-Type", form.content_type);
    try {
      // A refusal may leave handle() as an exception. Turning it into a response lets the tests
      // check status and body the same way for thrown and returned errors.
      return halvo::testing::run_io(app_.handle(req));
    } catch (const net::HttpError& e) {
      net::Response r = net::Response::error(e.status(), e.detail());
      return r;
    }
  }
  // The list grows over the whole test and holds what reached the transcription service itself; a
  // request answered by a path script is not in it.
  json::array seen() {
    const auto st = fake().admin("GET", "transcriptions/state");
    return st.at("seen").as_array();
  }
  std::vector<std::string> stored() {
    std::vector<std::string> out;
    // Iterating a folder that does not exist would throw, and "nothing stored yet" is a result the
    // tests ask for.
    if (!fs::exists(config::settings().AUDIO_DIR)) return out;
    for (const auto& e : fs::directory_iterator(config::settings().AUDIO_DIR))
      out.push_back(e.path().filename().string());
    // The order of a directory iterator is unspecified, so the names are sorted to give a stable
    // list.
    std::sort(out.begin(), out.end());
    return out;
  }
  halvo::testing::TempDir dir_{"vexo-transcribe"};
  net::App app_;
};

TEST_F(TranscribeRouteTest, TheGatewayTranscribesAndTheClipIsKept) {
  fake().admin("POST", "transcriptions/script",
               json::object{{"answers", json::array{json::object{{"text", "Bonjour tout le monde"}}}}});
  Upload u;
  u.content_type = "audio/webm;codecs=opus";
  // Spaces and capitals are there on purpose: the service must receive "fr".
  u.language = " FR ";
  const auto res = post(u);
  ASSERT_EQ(res.status, 200) << res.body;
  const auto a = json::parse(res.body).as_object();
  EXPECT_EQ(a.at("text"), "Bonjour tout le monde");
  const auto files = stored();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].starts_with("dictation_") && files[0].ends_with(".webm")) << files[0];
  EXPECT_EQ(a.at("audio_url"), "/media/audio/" + files[0]);
  // The clip is kept byte for byte, not converted.
  EXPECT_EQ(halvo::testing::read_file(config::settings().AUDIO_DIR / files[0]), u.data);
  const auto s = seen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].at("via"), "gateway");
  EXPECT_EQ(s[0].at("model"), "whisper-1");
  EXPECT_EQ(s[0].at("language"), "fr");
  EXPECT_EQ(s[0].at("fields").at("app"), "vexo");
  EXPECT_EQ(s[0].at("filename"), "clip.webm");
  EXPECT_EQ(s[0].at("content_type"), "audio/webm;codecs=opus");
}

TEST_F(TranscribeRouteTest, ExtensionAndLanguage) {
  struct Case {
    const char* name;
    std::string filename, content_type;
    std::optional<std::string> language;
    std::string app_language;
    const char* ext;
    const char* sent_language;
  };
  // The same Ogg bytes go with each case, even those expecting ".webm", which shows that the
  // extension follows the declared type and the file name and not the content.
  const std::string ogg = "OggS" + std::string(300, 'o');
  const Case cases[] = {
      {"an Ogg type", "clip.webm", "audio/ogg", std::nullopt, "fr", ".ogg", "fr"},
      {"webm in the type's parameters", "clip", "audio/x;codec=webm", "", "en", ".webm", "en"},
      {"no type, webm in the name", "note.webm", "", "  ", "en", ".webm", "en"},
      {"no type, another name", "note.opus", "", "DE", "en", ".ogg", "de"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the folder makes the single file found below belong to this case; the route has to
    // create the folder again.
    fs::remove_all(config::settings().AUDIO_DIR);
    // The app's language counts when the form's is missing, empty or blank. In the last case the
    // form sends "", the setting is "DE", and "de" goes out.
    config::settings().LANGUAGE = c.app_language;
    Upload u;
    u.filename = c.filename;
    u.content_type = c.content_type;
    u.language = c.language;
    u.data = ogg;
    ASSERT_EQ(post(u).status, 200);
    const auto files = stored();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].ends_with(c.ext)) << files[0];
    EXPECT_EQ(seen().back().at("language"), c.sent_language);
  }
}

TEST_F(TranscribeRouteTest, GatewayWithoutTheRouteFallsBackToTheUsersKey) {
  // A 404 from the gateway means it lacks the route, and that lets the next service be tried. A
  // 500 does not, as the failure test below shows.
  fake().script({json::object{{"path", "/api/v1/openai-proxy/*"}, {"status", 404},
                              {"body", json::object{{"detail", "Not Found"}}}}});
  config::settings().OPENAI_API_KEY = "sk-test-transcribe";
  fake().admin("POST", "transcriptions/script",
               json::object{{"answers", json::array{json::object{{"text", "Salut"}}}}});
  const auto res = post(Upload{});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(json::parse(res.body).at("text"), "Salut");
  const auto s = seen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].at("via"), "direct");
  EXPECT_EQ(s[0].at("model"), "whisper-1");
}

TEST_F(TranscribeRouteTest, FailuresAre502AndKeepTheClip) {
  // The gateway's error: its body, and no other attempt.
  config::settings().OPENAI_API_KEY = "sk-test-transcribe";
  fake().script({json::object{{"path", "/api/v1/openai-proxy/*"}, {"status", 500}, {"text", "boom"}}});
  auto res = post(Upload{});
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(json::parse(res.body).at("detail"), "Transcription failed: boom");
  // A usable key is set, so an empty list proves that the direct service was not tried after the
  // gateway's 500.
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(stored().size(), 1u);
  // The direct service's refusal (a wrong key): its message, the key in no text.
  client()->forget_org_id();
  config::settings().OPENAI_API_KEY = "sk-wrong-secret";
  // With the org id forgotten the gateway is passed over, and the request goes straight to the
  // direct service with the wrong key.
  res = post(Upload{});
  EXPECT_EQ(res.status, 502);
  EXPECT_TRUE(json::parse(res.body).at("detail").as_string().starts_with(
      "Transcription failed: transcription service error (401): "));
  EXPECT_EQ(res.body.find("sk-wrong-secret"), std::string::npos);
  // Bytes that are no audio: the service refuses them.
  config::settings().OPENAI_API_KEY = "sk-test-transcribe";
  Upload text;
  // File name and type still claim webm; only the bytes are wrong, so the refusal must come from
  // the service's look at the content.
  text.data = "just some text";
  res = post(text);
  EXPECT_EQ(res.status, 502);
  EXPECT_NE(res.body.find("Invalid file format"), std::string::npos);
  // One clip for each of the three failed requests: a recording is stored before it is transcribed
  // and is not removed on failure.
  EXPECT_EQ(stored().size(), 3u);
}

TEST_F(TranscribeRouteTest, TheEdgeProxyWithoutAKeyAndNothingAtAll) {
  client()->forget_org_id();
  auto res = post(Upload{});
  ASSERT_EQ(res.status, 200) << res.body;
  const auto s = seen();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].at("via"), "proxy");
  EXPECT_EQ(fake().log({{"path", "/proxy/openai/v1/audio/transcriptions"}}).size(), 1u);

  // Without an org id or a key, the proxy was the last way left, and it needs the signed-in user's
  // tokens. The unchanged count below shows that nothing more reached the service.
  get_halvo_auth_client().clear_tokens();
  res = post(Upload{});
  EXPECT_EQ(res.status, 502);
  EXPECT_EQ(seen().size(), 1u);
}

TEST_F(TranscribeRouteTest, TooLargeIsRefusedUnstored) {
  Upload big;
  // One byte over the limit: 25 << 20 is 26214400, and 4 + 26214400 - 3 makes 26214401.
  big.data = std::string("\x1a\x45\xdf\xa3", 4) + std::string((25u << 20) - 3, 'b');
  const auto res = post(big);
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.body, R"x({"detail":"File too large (max 25 MB)"})x");
  EXPECT_TRUE(stored().empty());
  EXPECT_TRUE(seen().empty());
}

}  // namespace
}  // namespace vexo::routers
