/*
 * Checks the recording writer and the repair functions against files on disk, read back with a
 * separate WAV parser. Each test works in its own temporary directory. Checkpoints are observed
 * through the header's data size while the writer is still open, with sample counts that land just
 * before or on a full second. The repair test also swaps the log sink to see what was reported.
 */
#include "wav.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "log.h"
#include "testing/audio.h"
#include "testing/temp_dir.h"

namespace halvo::recap {
namespace {

class WavTest : public ::testing::Test {
 protected:
  halvo::testing::TempDir temp_{"recap-wav"};
  std::filesystem::path dir_ = temp_.path();
};

TEST_F(WavTest, HeaderDescribesMono16BitAt48kAfterFinalize) {
  auto w = WavWriter::create(dir_ / "a.wav");
  ASSERT_TRUE(w) << w.error();
  std::vector<std::int16_t> s = {0, 1, -1, 32767, -32768};
  for (int i = 0; i < 30000; ++i) s.push_back(static_cast<std::int16_t>(i));  // past one buffer
  ASSERT_TRUE(w.value()->write(s));
  // 30005 samples are 60010 bytes, below the 65536-byte threshold and below one second, so it is
  // finalize() that puts them on disk.
  ASSERT_TRUE(w.value()->finalize());
  auto info = testing::read_wav(dir_ / "a.wav");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->format, 1);
  EXPECT_EQ(info->channels, 1);
  EXPECT_EQ(info->rate, 48000u);
  EXPECT_EQ(info->bits, 16);
  EXPECT_EQ(info->data_size, s.size() * 2);
  EXPECT_EQ(info->riff_size, 36 + s.size() * 2);
  EXPECT_EQ(info->samples, s);
  EXPECT_FALSE(w.value()->write_sample(1)) << "writes after finalize must fail";
}

TEST_F(WavTest, FileIsPrivateAndReleaseFinalises) {
  {
    // The writer's destruction at the end of this scope has to write out the one buffered sample.
    auto w = WavWriter::create(dir_ / "b.wav");
    ASSERT_TRUE(w);
    ASSERT_TRUE(w.value()->write_sample(7));
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "b.wav").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto info = testing::read_wav(dir_ / "b.wav");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->data_size, 2u);
}

TEST_F(WavTest, ARecordingIsNeverReplacedButAnEmptyLeftoverIs) {
  {
    auto w = WavWriter::create(dir_ / "c.wav");
    ASSERT_TRUE(w);
  }
  // Header only (a start that failed after creating it): may be replaced.
  auto again = WavWriter::create(dir_ / "c.wav");
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(again.value()->write_sample(5));
  ASSERT_TRUE(again.value()->finalize());
  // The file now has 46 bytes, one sample more than a header, so create() must refuse it.
  auto refused = WavWriter::create(dir_ / "c.wav");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "File exists");
  EXPECT_EQ(testing::read_wav(dir_ / "c.wav")->samples, std::vector<std::int16_t>{5});
}

// What a reader sees on disk while the writer is still open (a crash at this instant).
TEST_F(WavTest, TheHeaderOnDiskCountsEverySecondWrittenSoFar) {
  auto w = WavWriter::create(dir_ / "live.wav");
  ASSERT_TRUE(w);
  std::vector<std::int16_t> frame(480, 3);  // 10 ms
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(w.value()->write(frame));
  ASSERT_EQ(testing::read_wav(dir_ / "live.wav")->data_size, 48000u * 2);
  // 150 frames add 72000 samples, 120000 in all; the header moves at 96000 and the last 24000
  // samples, 48000 bytes, are still buffered.
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(w.value()->write(frame));
  auto mid = testing::read_wav(dir_ / "live.wav");
  EXPECT_EQ(mid->data_size, 2u * 48000 * 2) << "half a second may still be in the buffer";
  EXPECT_EQ(mid->riff_size, 36 + mid->data_size);
  // Brings the total to 143999, one short of the third second. The buffer reaches 65536 bytes on
  // the way and is flushed, but a plain flush leaves the header alone.
  for (int i = 0; i < 23999; ++i) ASSERT_TRUE(w.value()->write_sample(1));
  EXPECT_EQ(testing::read_wav(dir_ / "live.wav")->data_size, 2u * 48000 * 2);
  ASSERT_TRUE(w.value()->write_sample(1));
  EXPECT_EQ(testing::read_wav(dir_ / "live.wav")->data_size, 3u * 48000 * 2);
}

TEST_F(WavTest, RepairCountsWhatAFileHoldsAndLeavesOthersAlone) {
  auto write_raw = [&](const char* name, std::uint32_t header_bytes, std::size_t data_bytes) {
    {
      auto w = WavWriter::create(dir_ / name);
      ASSERT_TRUE(w);
      std::vector<std::int16_t> s(header_bytes / 2, 9);
      ASSERT_TRUE(w.value()->write(s));
    }
    // Appending behind a finished header imitates a program that died before its next checkpoint.
    std::ofstream out(dir_ / name, std::ios::binary | std::ios::app);
    out << std::string(data_bytes, '\x01');
  };
  write_raw("behind.wav", 200, 1001);  // a second of audio never counted, and an odd byte
  write_raw("fine.wav", 200, 0);
  // Longer than 44 bytes, so it gets past the length test and fails on the RIFF mark.
  std::ofstream(dir_ / "notes.wav") << "not a recording, but long enough to hold a header......";
  std::ofstream(dir_ / "other.txt") << "ignored";

  std::vector<std::string> lines;
  LogSink prev = set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
  repair_recordings(dir_);
  repair_recordings(dir_ / "missing");
  set_log_sink(prev);

  auto behind = testing::read_wav(dir_ / "behind.wav");
  // 200 counted and 1001 appended bytes make 1201; the odd byte is dropped, which leaves 1200
  // bytes or 600 samples.
  EXPECT_EQ(behind->data_size, 1200u);
  EXPECT_EQ(behind->riff_size, 36u + 1200);
  EXPECT_EQ(behind->samples.size(), 600u);
  EXPECT_EQ(behind->samples[0], 9);
  EXPECT_EQ(behind->samples[599], 0x0101);
  EXPECT_EQ(testing::read_wav(dir_ / "fine.wav")->data_size, 200u);
  ASSERT_EQ(lines.size(), 2u);
  // Directory order is unspecified; sorting puts "recording" before "repaired".
  std::sort(lines.begin(), lines.end());
  EXPECT_NE(lines[0].find("left as it is: not a mono 16-bit PCM recording"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("repaired the recording " + (dir_ / "behind.wav").string()),
            std::string::npos)
      << lines[1];
  EXPECT_FALSE(repair_wav(dir_ / "behind.wav").value()) << "a repaired file needs nothing more";
}

TEST_F(WavTest, MissingFolderGivesTheSystemError) {
  auto w = WavWriter::create(dir_ / "nope" / "d.wav");
  ASSERT_FALSE(w);
  // Only EEXIST leads to the replacement path, so the ENOENT of open() comes through unchanged.
  EXPECT_EQ(w.error(), "No such file or directory");
}

}  // namespace
}  // namespace halvo::recap
