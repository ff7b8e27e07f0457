/*
 * Drives AudioManager through its public methods and checks the results in three places: the
 * returned texts, the status object and the files in a temporary folder. A fake wall clock stands
 * in for real time, so ages, segment names and time stamps are exact and no test sleeps. The
 * transcript file is written by another thread, so its content is read through a helper that
 * flushes first. Segment files are examined after the ears close, since closing writes out the
 * partial segment.
 */
#include "vexo/senses/audio_manager.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "vexo/agent/test_support.h"

namespace vexo::senses {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using vexo::test_support::FakeWallClock;

// Directory iteration has no defined order, so the paths are sorted. The date and time in the
// names make that the order of recording, and within one second "segment_X.pcm" comes before
// "segment_X_1.pcm" because '.' sorts before '_'.
std::vector<fs::path> segment_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("segment_")) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The flush must come before the read: without it the writer thread may still be behind the latest
// line. A missing key makes at() throw, so a change of the file's format fails the test as well.
std::vector<std::pair<std::string, bool>> buffer_file(AudioManager& m) {
  m.flush();
  const json::value v = json::parse(vexo::test_support::read_file(m.storage_dir() / "transcription_buffer.json"));
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& l : v.as_array())
    out.emplace_back(std::string(l.at("text").as_string()), l.at("is_final").as_bool());
  return out;
}

// Table of line sequences and the buffer each must leave. In the first case "bon" gives way to
// "bonjour", but the final line is appended and does not replace the interim before it, so two
// entries remain. An empty expected buffer means that no file may have been written at all.
TEST(AudioManager, TranscriptLines) {
  using Lines = std::vector<std::pair<std::string, bool>>;
  struct Step {
    std::string text;
    bool is_final;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Lines buffer;
  } cases[] = {
      {"an interim line replaces the interim before it",
       {{"bon", false}, {"bonjour", false}, {"bonjour à tous", true}},
       {{"bonjour", false}, {"bonjour à tous", true}}},
      {"an interim line after a final one is appended",
       {{"un", true}, {"deux", false}}, {{"un", true}, {"deux", false}}},
      {"blank text is ignored", {{"   \t", true}, {"", false}}, {}},
      {"text is trimmed", {{"  salut  ", true}}, {{"salut", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folder and manager, so a buffer file from one case cannot satisfy or
    // break the next.
    vexo::test_support::TempDir dir;
    FakeWallClock clock;
    AudioManager m(dir.path(), 60min);
    for (const auto& s : c.steps) m.add_transcription(s.text, std::nullopt, s.is_final);
    if (c.buffer.empty()) {
      m.flush();
      EXPECT_FALSE(fs::exists(dir.path() / "transcription_buffer.json"));
    } else {
      EXPECT_EQ(buffer_file(m), c.buffer);
    }
  }
}

TEST(AudioManager, TheBufferKeeps2000LinesAndTheFileFollowsIt) {
  vexo::test_support::TempDir dir;
  FakeWallClock clock;
  AudioManager m(dir.path(), 60min);
  // Lines l0 to l2000 are 2001, one more than the limit, so just the oldest, l0, has to go.
  for (int i = 0; i < 2001; ++i) m.add_transcription("l" + std::to_string(i));
  const auto lines = buffer_file(m);
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_EQ(lines.front().first, "l1");
  EXPECT_EQ(lines.back().first, "l2000");
  // After a flush no temporary file may be left beside the finished one.
  EXPECT_FALSE(fs::exists(dir.path() / "transcription_buffer.json.tmp"));
  const std::string raw = vexo::test_support::read_file(dir.path() / "transcription_buffer.json");
  // Pins the layout of the file as well: an indented array whose objects begin with the "text"
  // key.
  EXPECT_TRUE(raw.starts_with("[\n  {\n    \"text\": \"l1\",\n")) << raw.substr(0, 80);
}

TEST(AudioManager, ContextTextAndRecentLines) {
  vexo::test_support::TempDir dir;
  FakeWallClock clock(std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + 3h + 4min + 5s);
  AudioManager m(dir.path(), 60min);
  EXPECT_EQ(m.format_for_context(), "🔇 **Oreilles fermées** — Tu n'écoutes pas l'environnement.");
  m.activate();
  m.add_transcription("pas fini", std::nullopt, false);
  // The interim line alone does not count as heard speech, so the context still reports silence.
  EXPECT_EQ(m.format_for_context(),
            "👂 **Oreilles ouvertes** — Tu écoutes l'environnement.\n"
            "*Aucune parole détectée dans les 10 dernières minutes.*");
  // Eleven minutes back from 03:04:05 is 02:53:05: outside the default window of 10 minutes,
  // inside the window of 20 asked for below.
  m.add_transcription("ancien", clock.now() - 11min);
  m.add_transcription("récent");
  EXPECT_EQ(m.format_for_context(),
            "👂 **Oreilles ouvertes** — Voici ce que tu as entendu :\n\n```\n[03:04:05] récent\n```");
  EXPECT_EQ(m.get_recent_transcription(20), "[02:53:05] ancien\n[03:04:05] récent");
  const auto last = m.get_last_final_transcription();
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, std::make_pair(std::string("récent"), std::string("03:04:05")));
  // The count is in characters, not bytes: 6 + 6 = 12, while "é" takes two bytes in UTF-8. The 8
  // characters of the interim "pas fini" are left out.
  EXPECT_EQ(m.get_status().at("total_transcription_chars").as_int64(), 12);  // ancien + récent
}

TEST(AudioManager, SegmentsFollowTheArrivalOfChunks) {
  vexo::test_support::TempDir dir;
  FakeWallClock clock(std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + 3h);
  AudioManager m(dir.path(), 60min);
  // Closed ears count nothing and keep nothing.
  m.receive_audio_chunk("abcd");
  EXPECT_EQ(m.get_status().at("chunks_received").as_int64(), 0);
  m.activate();
  m.receive_audio_chunk(std::string(100, 'a'));
  EXPECT_TRUE(m.is_receiving());
  clock.advance(5s);
  // At exactly 5 s the answer is already false; the limit is exclusive.
  EXPECT_FALSE(m.is_receiving());
  clock.advance(55s);  // 60 s after the start: this chunk is the segment's last
  m.receive_audio_chunk(std::string(50, 'b'));
  // The 50-byte chunk closed the first segment, so these 10 bytes open a new one at 03:01:00,
  // which gives the second file its name.
  m.receive_audio_chunk(std::string(10, 'c'));
  clock.advance(10s);
  // Closing writes the partial segment; closing again with nothing new writes nothing.
  m.deactivate();
  m.activate();
  m.deactivate();
  const auto files = segment_files(dir.path());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].filename(), "segment_20260102_030000.pcm");
  EXPECT_EQ(vexo::test_support::read_file(files[0]), std::string(100, 'a') + std::string(50, 'b'));
  EXPECT_EQ(files[1].filename(), "segment_20260102_030100.pcm");
  EXPECT_EQ(vexo::test_support::read_file(files[1]), std::string(10, 'c'));
  const json::object st = m.get_status();
  EXPECT_EQ(st.at("total_segments").as_int64(), 2);
  // The four bytes sent to closed ears are not among the three.
  EXPECT_EQ(st.at("chunks_received").as_int64(), 3);
  EXPECT_FALSE(st.at("active").as_bool());
  // The time of the last chunk, not of the closing 10 s later.
  EXPECT_EQ(st.at("last_chunk_time").as_string(), "2026-01-02T03:01:00.000000+00:00");
}

TEST(AudioManager, SegmentsOfOneSecondAndFastSendersAreKeptApart) {
  vexo::test_support::TempDir dir;
  FakeWallClock clock(std::chrono::sys_days{std::chrono::year{2026} / 1 / 2});
  AudioManager m(dir.path(), 60min);
  m.activate();
  // Faster than real time: a segment is written once it holds 60 s of audio.
  for (int i = 0; i < 4; ++i) m.receive_audio_chunk(std::string(AudioManager::kSegmentMaxBytes / 2, 'x'));
  m.deactivate();
  const auto files = segment_files(dir.path());
  // Each chunk is 960,000 bytes, so two fill a segment and four make exactly two. Nothing is left
  // over for deactivate() to write as a third.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].filename(), "segment_20260102_000000.pcm");
  // The clock never moves, so both segments start in the same second and the suffix keeps the
  // second from overwriting the first.
  EXPECT_EQ(files[1].filename(), "segment_20260102_000000_1.pcm");
  EXPECT_EQ(fs::file_size(files[1]), AudioManager::kSegmentMaxBytes);
  // 3,840,000 / 1024 = 3750 with no remainder.
  EXPECT_EQ(m.get_status().at("total_audio_kb").as_int64(), 2 * 1920000 / 1024);
}

TEST(AudioManager, CleanupDropsOldSegmentsLinesAndLeftoversOfEarlierRuns) {
  vexo::test_support::TempDir dir;
  FakeWallClock clock;
  // File times use the filesystem's own clock, so the fake wall time is converted before it is set
  // on a file.
  const auto file_time = [&](std::chrono::minutes age) {
    return std::chrono::file_clock::from_sys(clock.now() - age);
  };
  // An earlier run's segments: one past the retention, one within it; other files stay.
  vexo::test_support::write_file(dir.path() / "segment_20250101_000000.pcm", "old");
  vexo::test_support::write_file(dir.path() / "segment_20250101_000100.pcm", "new");
  vexo::test_support::write_file(dir.path() / "notes.txt", "keep");
  fs::last_write_time(dir.path() / "segment_20250101_000000.pcm", file_time(61min));
  fs::last_write_time(dir.path() / "segment_20250101_000100.pcm", file_time(59min));
  fs::last_write_time(dir.path() / "notes.txt", file_time(600min));
  AudioManager m(dir.path(), 60min);
  m.activate();
  m.receive_audio_chunk("pcm");
  m.add_transcription("vieux");
  // Closing turns the buffered "pcm" into a segment file, which the counts below rely on.
  m.deactivate();
  EXPECT_EQ(m.cleanup_old_segments(), 1);  // the leftover past the retention
  EXPECT_FALSE(fs::exists(dir.path() / "segment_20250101_000000.pcm"));
  EXPECT_TRUE(fs::exists(dir.path() / "segment_20250101_000100.pcm"));
  EXPECT_TRUE(fs::exists(dir.path() / "notes.txt"));
  // Only this run's segment is counted; the younger leftover is still on disk but is not part of
  // the total.
  EXPECT_EQ(m.get_status().at("total_segments").as_int64(), 1);
  // The remaining leftover is now 59 + 61 = 120 minutes old, and this run's segment and "vieux"
  // are 61, all past the 60 kept. "neuf" is added after the jump and stays.
  clock.advance(61min);
  m.add_transcription("neuf");
  EXPECT_EQ(m.cleanup_old_segments(), 2);  // this run's segment and the other leftover
  EXPECT_EQ(m.get_status().at("total_segments").as_int64(), 0);
  EXPECT_TRUE(fs::exists(dir.path() / "notes.txt"));
  EXPECT_EQ(buffer_file(m), (std::vector<std::pair<std::string, bool>>{{"neuf", true}}));
}

}  // namespace
}  // namespace vexo::senses
