#include "wav.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testing/audio.h"

namespace halvo::recap {
namespace {

class WavTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/recap-wav-XXXXXX";
    dir_ = ::mkdtemp(t);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(WavTest, HeaderDescribesMono16BitAt48kAfterFinalize) {
  auto w = WavWriter::create(dir_ / "a.wav");
  ASSERT_TRUE(w) << w.error();
  std::vector<std::int16_t> s = {0, 1, -1, 32767, -32768};
  for (int i = 0; i < 30000; ++i) s.push_back(static_cast<std::int16_t>(i));  // past one buffer
  ASSERT_TRUE(w.value()->write(s));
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
  auto refused = WavWriter::create(dir_ / "c.wav");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "File exists");
  EXPECT_EQ(testing::read_wav(dir_ / "c.wav")->samples, std::vector<std::int16_t>{5});
}

TEST_F(WavTest, MissingFolderGivesTheSystemError) {
  auto w = WavWriter::create(dir_ / "nope" / "d.wav");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "No such file or directory");
}

}  // namespace
}  // namespace halvo::recap
