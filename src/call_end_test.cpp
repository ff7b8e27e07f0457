/*
 * Tests the wait for the page's answer and the measuring of recordings. The wait runs on the real
 * GLib main context, with a fake app that notes the emitted events and an idle source that plays
 * the page. The recordings are files in a temporary directory, some made by the program's own
 * writer and some put together byte by byte.
 */
#include "call_end.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdint>
#include <vector>

#include "commands.h"
#include "recap/wav.h"
#include "test_support.h"

namespace halvo::shell {
namespace {

namespace json = boost::json;
using testing::FakeApp;
using testing::TempDir;
using testing::write_file;

// The page's answer as it comes: the `call_ended` command, dispatched by the event loop.
void answer_from_page(FakeApp& app) {
  // The source only runs once the context is turned, which happens inside end_running_call after
  // it has cleared its flag. Calling the command directly beforehand would have its answer wiped.
  g_idle_add(
      [](gpointer data) -> gboolean {
        fw::CommandCall c{"call_ended", json::object{}, "main"};
        fw::Responder r([](fw::Result<json::value>) {});
        EXPECT_TRUE(dispatch_command(*static_cast<FakeApp*>(data), c, r));
        return G_SOURCE_REMOVE;
      },
      &app);
}

TEST(EndRunningCall, AsksTheMainPageAndEndsWithItsAnswer) {
  FakeApp app;
  answer_from_page(app);
  // A bound no test run reaches: only the answer can end the wait.
  EXPECT_TRUE(end_running_call(app, std::chrono::hours(1)));
  EXPECT_EQ(app.events, std::vector<std::string>{"main:end-call-request:{}"});
}

TEST(EndRunningCall, GivesUpAtTheBoundAndCountsNoAnswerOfAnEarlierRequest) {
  FakeApp app;
  note_call_ended();  // an answer to an earlier request
  // The flag is still set from the line before; the request must clear it, or it would return true
  // at once.
  EXPECT_FALSE(end_running_call(app, std::chrono::milliseconds(1)));
  EXPECT_EQ(app.events.size(), 1u);
  // No source of the wait is left behind.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  answer_from_page(app);
  EXPECT_TRUE(end_running_call(app, std::chrono::hours(1)));
}

// A WAV file whose header counts `counted` data bytes while `held` bytes follow it. At 48000
// samples of two bytes in one channel, a second takes 96000 bytes.
std::string wav_bytes(std::uint32_t counted, std::uint32_t held) {
  auto u32 = [](std::uint32_t v) {
    return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF),
                       char((v >> 24) & 0xFF)};
  };
  std::string h = "RIFF" + u32(36 + counted) + "WAVEfmt " + u32(16) + std::string("\x01\x00\x01\x00", 4) +
                  u32(48000) + u32(96000) + std::string("\x02\x00\x10\x00", 4) + "data" + u32(counted);
  return h + std::string(held, '\0');
}

TEST(RecordedCallSeconds, TheLengthOfEachRecordingHereWhateverItsHeaderCounts) {
  TempDir dir;
  {
    auto w = recap::WavWriter::create(dir / "finished.wav");
    ASSERT_TRUE(w);
    std::vector<std::int16_t> second(48000, 7);
    // Three writes of 48000 samples each, which the result below gives as 3 seconds.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(w.value()->write(second));
    ASSERT_TRUE(w.value()->finalize());
  }
  // Killed: the header counts one second of the 41.6 it holds.
  write_file(dir / "killed.wav", wav_bytes(96000, 96000 * 41 + 57600));
  write_file(dir / "notes.wav", "not a recording");
  // The killed recording is measured by its held bytes, 41.6 seconds rounded to 42. The text file
  // and the id without a file are left out and do not fail the call.
  auto r = recorded_call_seconds(json::parse(R"(["finished", "killed", "notes", "elsewhere"])"),
                                 dir.path());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::serialize(*r), R"({"finished":3,"killed":42})");
}

TEST(RecordedCallSeconds, RefusesWhatIsNoListOfMeetingIds) {
  TempDir dir;
  write_file(dir / "x.wav", wav_bytes(0, 0));
  // Path parts, an empty id, a number, and two values that are no array: each fails the whole
  // call, even the bare "x", whose file exists.
  for (const char* ids : {R"(["../x"])", R"(["a/b"])", R"([""])", R"([7])", R"("x")", "null"}) {
    auto r = recorded_call_seconds(json::parse(ids), dir.path());
    EXPECT_FALSE(r) << ids;
  }
  // An empty list is still a list and gives an empty object, not an error.
  auto none = recorded_call_seconds(json::parse("[]"), dir.path());
  ASSERT_TRUE(none);
  EXPECT_EQ(json::serialize(*none), "{}");
}

}  // namespace
}  // namespace halvo::shell
