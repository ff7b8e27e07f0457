// The recap routes against the fake cloud: its real database (row-level security, the filters
// as the service reads them), its storage, and its recap processing endpoints. The account is
// signed in with a personal organisation; another user's organisation holds foreign recaps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "net/app.h"
#include "net/runtime.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/fake_cloud_driver.h"
#include "vexo/routers/cloud_call.h"
#include "vexo/routers/routers.h"

namespace vexo::routers {
namespace {

using namespace llm::fake_cloud;
using ::testing::HasSubstr;

constexpr const char* kOther = "dddddddd-dddd-4ddd-8ddd-dddddddddddd";
// Both ids are well-formed UUIDs, so they pass the check on the id's form; a refusal of kTheirs
// therefore shows the organisation check at work.
constexpr const char* kMine = "0a0a0a0a-0000-4000-8000-000000000001";
constexpr const char* kTheirs = "0b0b0b0b-0000-4000-8000-000000000002";


// Digest of the data as lower-case hex, two digits per byte, so 32 bytes give 64 characters and a
// byte of 10 gives "0a". The buffer's third char is for the terminating null.
std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  char buf[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", digest[i]);
    out += buf;
  }
  return out;
}

// Runs the recap router against the fake cloud with a temporary data folder, a signed-in account
// and one recap in each of two organisations. SetUp replaces process-wide state (the clock and
// XDG_DATA_HOME), and TearDown puts it back so that later tests are not affected.
class RecapTest : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    // Saved for each test, since fix_clock replaces the process-wide clock.
    saved_clock_ = net::clock();
    data_home_dir_.emplace("recap-test");
    data_home_ = data_home_dir_->path();
    // The upload route accepts files only from the folder recordings_dir() reports; this path has
    // to match where it looks below XDG_DATA_HOME.
    recordings_ = data_home_ / "com.halvo.phone" / "recordings";
    fs::create_directories(recordings_);
    xdg_data_home_.emplace("XDG_DATA_HOME", data_home_.string());
    // English differs from the final fallback "fr", so a test can tell the interface language from
    // the last resort.
    configure(false, {{"LANGUAGE", "en"}});
    connect();
    app_.include(recap_router());
  }
  void TearDown() override {
    net::clock() = saved_clock_;
    // The variable is restored before the folder it points to is removed.
    xdg_data_home_.reset();
    data_home_dir_.reset();
    CloudTest::TearDown();
  }
  // Signed in, the organisation resolved, the log emptied.
  void connect() {
    org_ = seed_personal_account(fake());
    sign_in();
    ASSERT_EQ(run(client()->get_org_id()), org_);
    foreign_org_ = seed_personal_account(fake(), kOther);
    // Written straight into the fake database, so the foreign row exists without the signed-in
    // user having any right to it. The own row is a note, which the list shows whatever its
    // status.
    fake().insert("app_recap", json::array{
                                   json::object{{"id", kMine}, {"org_uuid", org_}, {"user_id", kUser},
                                                {"title", "Mine"}, {"type", "note"}},
                                   json::object{{"id", kTheirs},
                                                {"org_uuid", foreign_org_},
                                                {"user_id", kOther},
                                                {"title", "Theirs"}}});
    // Drops the requests made by signing in and seeding, so a test sees only what its own calls
    // send.
    fake().admin("DELETE", "log");
  }

  // Runs one request through the app. The default empty body stands for a request without one,
  // which the retry test depends on.
  cloud_call::Reply call(const std::string& method, const std::string& target,
                         std::string body = {}) {
    return cloud_call::call(app_, method, target, std::move(body));
  }

  // Every request the fake saw since the last clear, as "METHOD path".
  std::vector<std::string> seen() {
    std::vector<std::string> out;
    for (const auto& e : fake().log()) {
      out.push_back(std::string(e.at("method").as_string()) + " " +
                    std::string(e.at("path").as_string()));
    }
    return out;
  }
  // The jobs the fake's processing endpoints have accepted, in order; a request refused beforehand
  // leaves the list as it was.
  json::array work() {
    return fake().admin("GET", "recap/state").as_object().at("work").as_array();
  }
  // The time is captured by value because the lambda stays in the global clock after this function
  // returns.
  void fix_clock(std::chrono::system_clock::time_point t) {
    net::clock().now_system = [t] { return t; };
  }

  net::App app_;
  std::string org_;
  std::string foreign_org_;
  // Optional so that SetUp can create them once the base is ready and TearDown can destroy them in
  // a chosen order, ahead of the base's own TearDown.
  std::optional<halvo::testing::TempDir> data_home_dir_;
  std::optional<halvo::testing::ScopedEnv> xdg_data_home_;
  fs::path data_home_;
  fs::path recordings_;
  net::Clock saved_clock_;
};

TEST_F(RecapTest, FixedPathsComeFirstAndLiveHighlightsTakeRetry) {
  // The list route, never the detail route.
  const auto list = call("GET", "/api/recap/list");
  ASSERT_EQ(list.status, 200) << list.detail();
  // Two recaps are stored, but only the one in the active organisation is listed.
  EXPECT_EQ(list.body.at("items").as_array().size(), 1u);
  // A recap id reaches the detail route.
  const auto detail = call("GET", std::string("/api/recap/") + kMine);
  ASSERT_EQ(detail.status, 200) << detail.detail();
  EXPECT_EQ(detail.body.at("title"), std::string("Mine"));
  // retry/live-highlights is the live highlights of recap "retry"; an empty transcript asks no
  // model.
  const auto retry = call("POST", "/api/recap/retry/live-highlights", R"({"transcript": []})");
  ASSERT_EQ(retry.status, 200) << retry.detail();
  EXPECT_EQ(retry.body, json::parse(R"({"highlights":[],"groups":[],"debug":null})"));
  // upload/live-highlights is an upload of recap "live-highlights": not a recap id.
  const auto upload = call("POST", "/api/recap/upload/live-highlights", R"({"file_path": "/x"})");
  // The id is checked before the body, so the answer speaks of the recap and not of the file "/x".
  EXPECT_EQ(upload.status, 404);
  EXPECT_EQ(upload.detail(), "recap not found");
}

TEST_F(RecapTest, ListsSendTheirQueriesAndTheCloudFiltersThem) {
  using namespace std::chrono;
  // 2026-03-04T23:30:00.123456Z: the coming midnight is the 5th's.
  const auto now = sys_days(year(2026) / 3 / 4) + hours(23) + minutes(30) + microseconds(123456);
  // Half an hour before midnight with a fractional second: the list bound falls on the next day,
  // and the starting-soon window has to keep its microseconds.
  fix_clock(now);
  // Builds a recap of the signed-in user's organisation, with the id doubling as the title.
  auto row = [&](const char* id, const char* type, const char* status, const char* start) {
    return json::object{{"id", id},       {"org_uuid", org_},       {"user_id", kUser},
                        {"type", type},   {"meeting_status", status}, {"start", start},
                        {"title", id}};
  };
  fake().insert("app_recap_events",
                json::object{{"id", "eeeeeeee-0000-4000-8000-00000000000e"},
                             {"org_uuid", org_},
                             {"meeting_url", "https://meet.example/x"}});
  // The rows sit around the limits. The first finished before midnight and is listed; the second
  // starts one second past it and is not. The third runs since 23:29:30, inside the minute looked
  // back. The fourth is days away but listed for its type. The fifth starts at 23:34:59, just
  // before the window closes at 23:35:00.123456.
  fake().insert("app_recap",
                json::array{row("10000000-0000-4000-8000-000000000001", "meeting", "finished",
                                "2026-03-04T10:00:00Z"),
                            row("10000000-0000-4000-8000-000000000002", "meeting", "finished",
                                "2026-03-05T00:00:01Z"),
                            row("10000000-0000-4000-8000-000000000003", "meeting", "in_progress",
                                "2026-03-04T23:29:30Z"),
                            row("10000000-0000-4000-8000-000000000004", "vexo-live", "scheduled",
                                "2026-03-09T10:00:00Z"),
                            row("10000000-0000-4000-8000-000000000005", "meeting", "scheduled",
                                "2026-03-04T23:34:59Z")});
  // Only the fifth recap gets an event, which the embedded "event" object is checked on below.
  fake().sql("UPDATE app_recap SET recap_event_id = 'eeeeeeee-0000-4000-8000-00000000000e' "
             "WHERE id = '10000000-0000-4000-8000-000000000005'");
  // The request comparison at the end covers the whole log of GETs, so nothing from the
  // preparation may remain in it.
  fake().admin("DELETE", "log");

  // Keeps the order of the answer, so ElementsAre on the result also checks the sorting.
  auto ids = [](const cloud_call::Reply& r) {
    std::vector<std::string> out;
    for (const auto& item : r.body.at("items").as_array())
      out.emplace_back(item.at("id").as_string());
    return out;
  };
  const auto list = call("GET", "/api/recap/list?limit=10");
  ASSERT_EQ(list.status, 200) << list.detail();
  // Row 3 is missing because it is a meeting still in progress, row 5 because it is only
  // scheduled; the order is left unchecked.
  EXPECT_THAT(ids(list), ::testing::UnorderedElementsAre("10000000-0000-4000-8000-000000000001",
                                                         "10000000-0000-4000-8000-000000000004",
                                                         kMine));
  const auto ongoing = call("GET", "/api/recap/ongoing");
  EXPECT_THAT(ids(ongoing), ::testing::ElementsAre("10000000-0000-4000-8000-000000000003"));
  const auto soon = call("GET", "/api/recap/starting-soon");
  ASSERT_EQ(soon.status, 200) << soon.detail();
  // Earliest start first: 23:29:30 comes before 23:34:59. The third row is in progress and still
  // appears, since this route does not filter on status.
  EXPECT_THAT(ids(soon), ::testing::ElementsAre("10000000-0000-4000-8000-000000000003",
                                                "10000000-0000-4000-8000-000000000005"));
  EXPECT_EQ(soon.body.at("items").as_array()[1].at("event"),
            json::parse(R"({"meeting_url":"https://meet.example/x"})"));
  const auto detail = call("GET", "/api/recap/10000000-0000-4000-8000-000000000005");
  // The detail embeds the same event with another column, so meeting_url is absent and the unset
  // key_features comes back as null.
  EXPECT_EQ(detail.body.at("event"), json::parse(R"({"key_features":null})"));

  const std::string org = "eq." + org_;
  // One entry per route call above, in the order they were made. The first limit is the one given
  // in the URL, the others are the routes' own. The midnight bound carries no fraction, while both
  // ends of the window do.
  expect_requests(
      rest_log("GET"),
      {{"GET",
        "/rest/v1/app_recap",
        {{"select",
          "id,user_id,title,description,synthesis,notes,status,type,shared,folder_id,team_id,"
          "participants_number,created_at,updated_at,start,end,meeting_status"},
         {"org_uuid", org},
         {"or",
          "(and(meeting_status.eq.finished,start.lte.2026-03-05T00:00:00+00:00),type.eq.note,"
          "type.eq.vexo-live)"},
         {"order", "created_at.desc"},
         {"limit", "10"}}},
       {"GET",
        "/rest/v1/app_recap",
        {{"select", "id,title,description,start,end,meeting_status,participants_number,type"},
         {"org_uuid", org},
         {"meeting_status", "eq.in_progress"},
         {"order", "start.desc"},
         {"limit", "5"}}},
       {"GET",
        "/rest/v1/app_recap",
        {{"select",
          "id,title,description,start,end,meeting_status,participants_number,type,"
          "event:app_recap_events!recap_event_id(meeting_url)"},
         {"org_uuid", org},
         {"and",
          "(start.gte.2026-03-04T23:29:00.123456+00:00,start.lte.2026-03-04T23:35:00.123456+00:00)"},
         {"order", "start.asc"},
         {"limit", "10"}}},
       {"GET",
        "/rest/v1/app_recap",
        {{"select",
          "id,title,description,notes,synthesis,summary,status,type,shared,folder_id,created_at,"
          "updated_at,start,end,meeting_status,event:app_recap_events!recap_event_id(key_features)"},
         {"id", "eq.10000000-0000-4000-8000-000000000005"},
         {"org_uuid", org},
         {"limit", "1"}}}});
}

TEST_F(RecapTest, CreatePatchAndDetailStayInTheOrganisation) {
  // Leaves out type and description and gives folder_id as an explicit null, so defaults and nulls
  // are both exercised.
  const auto created =
      call("POST", "/api/recap/create", R"({"title": "Weekly", "folder_id": null})");
  ASSERT_EQ(created.status, 200) << created.detail();
  std::vector<std::string> keys;
  for (const auto& kv : created.body.as_object()) keys.emplace_back(kv.key());
  // The answer repeats four fields in this order and does not mention the type or the description.
  EXPECT_THAT(keys, ::testing::ElementsAre("id", "org_uuid", "user_id", "title"));
  const std::string id(created.body.at("id").as_string());
  EXPECT_TRUE(llm::is_uuid_text(id));
  // Index 14 is the first digit of the third group, after 8 digits, a hyphen, 4 digits and another
  // hyphen; it holds the UUID's version.
  EXPECT_EQ(id[14], '4');
  EXPECT_EQ(created.body.at("org_uuid"), org_);
  // Read from the database instead of the answer, to show what was stored: the default type and a
  // null for the missing description.
  const auto rows = fake().sql("SELECT title, type, user_id::text, description FROM app_recap "
                               "WHERE id = '" + id + "'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], json::parse(R"({"title":"Weekly","type":"vexo-live","user_id":")" +
                                 std::string(kUser) + R"(","description":null})"));

  struct Case {
    const char* name;
    std::string target;
    std::string body;
    int status;
    std::string detail;
  };
  const std::string mine = std::string("/api/recap/") + kMine;
  const std::string theirs = std::string("/api/recap/") + kTheirs;
  // The first two are refused because no writable field is left, the third because the filtered
  // update changes no row, and the last because "list'" is not a UUID.
  const Case refusals[] = {
      {"empty body", mine, "{}", 400, "no fields to update"},
      {"only unknown fields", mine, R"({"colour": "red"})", 400, "no fields to update"},
      {"another organisation's recap", theirs, R"({"notes": "x"})", 404, "recap not found"},
      {"not a recap id", "/api/recap/list'", R"({"notes": "x"})", 404, "recap not found"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    const auto r = call("PATCH", c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.detail(), c.detail);
  }
  // A known field of the wrong type is a validation error, unlike an unknown field, which is
  // ignored.
  EXPECT_EQ(call("PATCH", mine, R"({"title": 5})").status, 422);
  EXPECT_EQ(call("GET", theirs).detail(), "recap not found");

  // Only the fields present are written, an explicit null included.
  fake().sql(std::string("UPDATE app_recap SET notes = 'old', synthesis = 'kept' WHERE id = '") +
             kMine + "'");
  // The unknown key must vanish, notes must become null, and synthesis, which the body does not
  // name, must keep its value.
  const auto patched = call("PATCH", mine, R"({"notes": null, "colour": "red"})");
  ASSERT_EQ(patched.status, 200) << patched.detail();
  EXPECT_TRUE(patched.body.at("notes").is_null());
  EXPECT_EQ(patched.body.at("synthesis"), std::string("kept"));
  const auto patch_log = rest_log("PATCH");
  // The refused update of the foreign recap was sent to the cloud too, so the log holds more than
  // one PATCH and the last one is the one to inspect.
  ASSERT_FALSE(patch_log.empty());
  EXPECT_EQ(patch_log.back().at("json"), json::parse(R"({"notes":null})"));
  EXPECT_EQ(query_of(patch_log.back(), "org_uuid"), "eq." + org_);
  EXPECT_EQ(fake().sql("SELECT title FROM app_recap WHERE id = '" + std::string(kTheirs) + "'")[0],
            json::parse(R"({"title":"Theirs"})"));
}

TEST_F(RecapTest, UploadStreamsARecordingOfTheRecordingsFolder) {
  std::string audio(300'000, '\0');
  // A pattern that covers the values 0 to 252, zero bytes and bytes above 127 included, and
  // repeats only every 253 bytes; pieces lost or put in the wrong order would change the size or
  // the digest.
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<char>(i * 31 % 253);
  std::ofstream(recordings_ / "m-1.wav", std::ios::binary) << audio;
  const std::string upload = std::string("/api/recap/upload/") + kMine;
  // The padded upper-case code must arrive at the cloud as "en", so the upload also exercises
  // trimming and lower-casing.
  auto body = [](const fs::path& p) {
    return json::serialize(json::object{{"file_path", p.string()}, {"language", " EN "}});
  };

  const auto ok = call("POST", upload, body(recordings_ / "m-1.wav"));
  ASSERT_EQ(ok.status, 200) << ok.detail();
  // The cloud's JSON is handed on to the caller unchanged.
  EXPECT_EQ(ok.body, json::parse(std::string(R"({"recap_id":")") + kMine +
                                 R"(","status":"transcribing","filename":"m-1.wav"})"));
  const auto done = work();
  ASSERT_EQ(done.size(), 1u);
  // Size and digest are taken by the fake from what it received, so equality means the whole file
  // arrived intact, under its own name and with the organisation, recap and language from the
  // headers.
  EXPECT_EQ(done[0], json::parse(std::string(R"({"kind":"upload","recap_id":")") + kMine +
                                 R"(","org_uuid":")" + org_ + R"(","language":"en","file":{)" +
                                 R"("filename":"m-1.wav","content_type":"audio/wav","bytes":)" +
                                 std::to_string(audio.size()) + R"(,"sha256":")" +
                                 sha256_hex(audio) + R"("}})"));
  // The route adds only "/recap/upload"; the "/api/v1" before it belongs to the configured cloud
  // address.
  const auto sent = fake().log({{"path", "/api/v1/recap/upload"}});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(header_of(sent[0], "authorization").substr(0, 7), "Bearer ");

  // Anything but a .wav file inside the recordings folder is "not found", and nothing is sent.
  const fs::path outside = data_home_ / "elsewhere.wav";
  // An existing regular file with the right extension, so only its location can be the reason to
  // refuse it.
  std::ofstream(outside) << "RIFF";
  std::ofstream(recordings_ / "notes.txt") << "text";
  // A folder with a .wav name, which passes the extension test and must fail as not being a
  // regular file.
  fs::create_directories(recordings_ / "folder.wav");
  // The link lies inside the recordings folder but its target does not; resolving it is what
  // reveals that.
  fs::create_symlink(outside, recordings_ / "link.wav");
  // The cases cover a folder, a folder named like a recording, a wrong extension, a missing file,
  // a climb out of the folder by "..", a path outside it, and a link that leads outside.
  const fs::path refused[] = {recordings_,
                              recordings_ / "folder.wav",
                              recordings_ / "notes.txt",
                              recordings_ / "missing.wav",
                              recordings_ / ".." / ".." / "elsewhere.wav",
                              outside,
                              recordings_ / "link.wav"};
  for (const auto& p : refused) {
    SCOPED_TRACE(p.string());
    const auto r = call("POST", upload, body(p));
    EXPECT_EQ(r.status, 404);
    // The message repeats the path as it was sent, not the resolved one, so the target of link.wav
    // does not appear in it.
    EXPECT_EQ(r.detail(), "file not found: " + p.string());
  }
  // Another organisation's recap, and an id that is no recap id: refused before the upload.
  const auto foreign = call("POST", std::string("/api/recap/upload/") + kTheirs,
                            body(recordings_ / "m-1.wav"));
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.detail(), "recap not found");
  // Still just the first upload: none of the refused requests reached the processing.
  EXPECT_EQ(work().size(), 1u);
  fake().admin("DELETE", "log");
  // Decoded, the id reads "x,or(id.neq.0)", which holds characters with a meaning in the cloud's
  // filters. The empty log shows that it was refused before any request, even a lookup.
  const auto bad = call("POST", "/api/recap/upload/x%2Cor(id.neq.0)", body(recordings_ / "m-1.wav"));
  EXPECT_EQ(bad.status, 404);
  EXPECT_EQ(bad.detail(), "recap not found");
  EXPECT_THAT(seen(), ::testing::IsEmpty());
}

TEST_F(RecapTest, SynthesisAndRetryResolveTheLanguage) {
  const std::string synth = std::string("/api/recap/synthesize/") + kMine;
  const std::string retry = std::string("/api/recap/retry/") + kMine;
  // Five calls, five ways to a language: "DE" is lower-cased to "de", "fr-FR" is not a listed code
  // and gives the interface's "en", no body gives "en", " it" is trimmed to "it", and an empty
  // object gives "en".
  ASSERT_EQ(call("POST", synth, R"({"language": "DE", "selected_template": "t-7"})").status, 200);
  ASSERT_EQ(call("POST", synth, R"({"language": "fr-FR"})").status, 200);
  ASSERT_EQ(call("POST", retry).status, 200);
  ASSERT_EQ(call("POST", retry, R"({"language": " it"})").status, 200);
  ASSERT_EQ(call("POST", retry, R"({})").status, 200);
  std::vector<std::string> got;
  // Each job becomes "kind:language:template". A dash marks a job without a template field, so
  // "synthesis:en:" means that an empty template was sent.
  for (const auto& w : work()) {
    const auto& o = w.as_object();
    got.push_back(std::string(o.at("kind").as_string()) + ":" +
                  std::string(o.at("language").as_string()) + ":" +
                  (o.contains("selected_template")
                       ? std::string(o.at("selected_template").as_string())
                       : "-"));
  }
  EXPECT_THAT(got, ::testing::ElementsAre("synthesis:de:t-7", "synthesis:en:", "retry:en:-",
                                          "retry:it:-", "retry:en:-"));
  const auto posted = fake().log({{"path", "/api/v1/recap/retry"}});
  ASSERT_FALSE(posted.empty());
  // The first retry is the one without a body, so the language in it comes from the settings.
  EXPECT_EQ(posted[0].at("json"),
            json::parse(std::string(R"({"recap_id":")") + kMine + R"(","org_uuid":")" + org_ +
                        R"(","language":"en"})"));

  // The cloud's refusal becomes 502 with the start of its answer.
  const std::string long_text(700, 'x');
  // Makes the next synthesis answer 500; the wildcard stands for the organisation and recap id in
  // the path.
  fake().script({json::object{{"method", "POST"},
                              {"path", "/api/v1/recap/synthesis/*"},
                              {"status", 500},
                              {"text", long_text}}});
  const auto failed = call("POST", synth, R"({})");
  EXPECT_EQ(failed.status, 502);
  // The 700 characters are cut to 500, counted without the prefix.
  EXPECT_EQ(failed.detail(), "orbek synthesize failed: " + std::string(500, 'x'));
  // Another organisation's recap is not found; the processing is not asked.
  const auto before = work().size();
  EXPECT_EQ(call("POST", std::string("/api/recap/retry/") + kTheirs).detail(), "recap not found");
  EXPECT_EQ(work().size(), before);
}

TEST_F(RecapTest, WithoutTheCloudAddressProcessingIsUnavailable) {
  // Configures anew with an empty cloud address, then signs in and resolves the organisation, so
  // that the 503 below cannot be a missing session.
  configure(false, {{"HALVO_BACKEND_URL", ""}});
  sign_in();
  ASSERT_EQ(run(client()->get_org_id()), org_);
  const auto r = call("POST", std::string("/api/recap/synthesize/") + kMine, R"({})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.detail(), "HALVO_BACKEND_URL not configured");
  // Signed out: the organisation is required first.
  llm::get_halvo_auth_client().clear_tokens();
  llm::drop_cloud_db_client();
  const auto out = call("GET", "/api/recap/list");
  EXPECT_EQ(out.status, 401);
  EXPECT_EQ(out.detail(), "Halvo auth required (no org)");
}

TEST_F(RecapTest, TranscriptIsStoredAsAsciiJson) {
  const std::string path = std::string("/api/recap/") + kMine + "/transcript";
  const auto r = call("PATCH", path,
                      R"({"segments": [{"text": "Déjà vu 😀", "n": 1}, {"text": "ok"}]})");
  ASSERT_EQ(r.status, 200) << r.detail();
  EXPECT_EQ(r.body, json::parse(R"({"ok":true,"count":2})"));
  const auto stored =
      fake().log({{"path", std::string("/storage/v1/object/recap_transcript/") + kMine}});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].at("body"),
            std::string(R"([{"text":"D\u00e9j\u00e0 vu \ud83d\ude00","n":1},{"text":"ok"}])"));
  EXPECT_EQ(header_of(stored[0], "x-upsert"), "true");
  // An absent header reads as an empty string; the storage request carries no "prefer" header.
  EXPECT_EQ(header_of(stored[0], "prefer"), "");

  // A second upsert replaces the object; no segments store an empty list.
  const auto empty = call("PATCH", path, R"({"segments": []})");
  ASSERT_EQ(empty.status, 200) << empty.detail();
  EXPECT_EQ(empty.body, json::parse(R"({"ok":true,"count":0})"));
  // The log now holds both uploads to this path, and the last one is the empty list.
  EXPECT_EQ(fake().log({{"path", std::string("/storage/v1/object/recap_transcript/") + kMine}})
                .back()
                .at("body"),
            std::string("[]"));
  // A segment that is not an object fails validation, even though the list itself is an array.
  EXPECT_EQ(call("PATCH", path, R"({"segments": ["text"]})").status, 422);
  EXPECT_EQ(call("PATCH", std::string("/api/recap/") + kTheirs + "/transcript",
                 R"({"segments": []})")
                .detail(),
            "recap not found");

  // The storage refuses the next upload with a 400, which must reach the caller as 502 and not as
  // an error in the caller's own request.
  fake().script({json::object{{"method", "POST"},
                              {"path", "/storage/v1/object/recap_transcript/*"},
                              {"status", 400},
                              {"text", std::string(400, 'e')}}});
  const auto failed = call("PATCH", path, R"({"segments": []})");
  EXPECT_EQ(failed.status, 502);
  // The 400 characters are cut to 300, a shorter limit than the 500 of the processing calls.
  EXPECT_EQ(failed.detail(), "transcript upsert failed: " + std::string(300, 'e'));
}

}  // namespace
}  // namespace vexo::routers
