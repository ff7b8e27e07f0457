/*
 * Checks the base64 decoder against a table and then follows one CameraManager through its life:
 * leftovers of an earlier run, closed eyes, filling up, bad frames, closing. The second test is a
 * single sequence in which later counts depend on earlier steps, so inserting or moving a frame
 * shifts the numbers after it. The fake clock supplies distinct file names and the receiving limit
 * without waiting.
 */
#include "vexo/senses/camera_manager.h"

#include <gtest/gtest.h>

#include "vexo/agent/test_support.h"

namespace vexo::senses {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts finished frames only: a side file starts with a dot and ends in ".part", so it fails both
// tests.
std::size_t frame_files(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("frame_") && name.ends_with(".jpg")) ++n;
  }
  return n;
}

// The refused texts cover different rules: "aGk" has the wrong length, "a=Gk" a pad too early,
// "aGk*" a foreign character and "aA==aA==" a pad before the last group.
TEST(CameraManager, Base64) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", ""},           {"aGk=", "hi"},         {"aGkh", "hi!"},
      {"aA==", "h"},      {"aGk", std::nullopt},  {"a=Gk", std::nullopt},
      {"aGk*", std::nullopt}, {"aA==aA==", std::nullopt}, {"not base64!", std::nullopt},
  };
  for (const auto& [text, bytes] : cases) EXPECT_EQ(decode_base64(text), bytes) << text;
}

TEST(CameraManager, KeepsTheLast20FramesWhileTheEyesAreOpen) {
  vexo::test_support::TempDir dir;
  vexo::test_support::FakeWallClock clock;
  // These files must exist before the manager is built, because its constructor does the sweep.
  vexo::test_support::write_file(dir.path() / "frame_20250101_000000_000000.jpg", "earlier run");
  vexo::test_support::write_file(dir.path() / "other.jpg", "kept");
  vexo::test_support::write_file(dir.path() / ".frame_20250101_000000_000001.jpg.part", "half a fr");
  CameraManager cam(dir.path());
  EXPECT_EQ(frame_files(dir.path()), 0u);  // a new store starts with an empty folder
  EXPECT_FALSE(fs::exists(dir.path() / ".frame_20250101_000000_000001.jpg.part"));
  EXPECT_TRUE(fs::exists(dir.path() / "other.jpg"));
  EXPECT_TRUE(cam.is_available());
  // Closed eyes: nothing is stored or counted.
  cam.receive_frame("aGk=");
  EXPECT_EQ(cam.get_status().at("frames_received").as_int64(), 0);
  EXPECT_EQ(frame_files(dir.path()), 0u);

  cam.activate();
  cam.receive_frame("Zmlyc3Q=");  // "first"
  // The path is copied out now, since the frame itself is due to be evicted below.
  const fs::path first = cam.get_latest_frame()->path;
  EXPECT_EQ(vexo::test_support::read_file(first), "first");
  // With "first" this makes 21 frames, one over the limit. The 1 ms steps give each a name of its
  // own.
  for (int i = 0; i < 20; ++i) {
    clock.advance(1ms);
    cam.receive_frame("aGk=");
  }
  EXPECT_EQ(cam.frame_count(), 20u);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(frame_files(dir.path()), 20u);
  // Frames are renamed into place whole: nothing half-written stays beside them.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 21);
  // Bad frames are counted and dropped.
  vexo::test_support::LogCapture logs;
  cam.receive_frame("not base64!");
  cam.receive_frame("aGk=", "text/html");
  EXPECT_EQ(logs.count("📷 Error saving frame: "), 2u);
  EXPECT_EQ(cam.frame_count(), 20u);
  // 1 + 20 good frames and 2 bad ones; the frame sent to closed eyes is not in the sum.
  EXPECT_EQ(cam.get_status().at("frames_received").as_int64(), 23);
  // A PNG is written as .jpg and handed on with its own type.
  cam.receive_frame("aGk=", "image/png");
  const auto png = cam.get_latest_frame();
  EXPECT_EQ(png->path.extension(), ".jpg");
  const auto pending = png->to_pending_image();
  EXPECT_EQ(pending.at("media_type").as_string(), "image/png");
  EXPECT_EQ(pending.at("data").as_string(), "aGk=");
  EXPECT_EQ(pending.at("path").as_string(), png->path.string());
  EXPECT_TRUE(cam.is_receiving());
  // Exactly 10 s after the last frame the answer is already false.
  clock.advance(10s);
  EXPECT_FALSE(cam.is_receiving());

  // Closing forgets the frames; their files stay until the next start.
  cam.deactivate();
  EXPECT_EQ(cam.frame_count(), 0u);
  EXPECT_FALSE(cam.get_latest_frame());
  // With the eyes closed, capture() gives nothing whatever the deque holds.
  EXPECT_FALSE(vexo::test_support::run_io(cam.capture()));
  EXPECT_EQ(frame_files(dir.path()), 20u);
  const auto st = cam.get_status();
  EXPECT_EQ(st.at("max_frames").as_int64(), 20);
  EXPECT_FALSE(st.at("active").as_bool());
}

}  // namespace
}  // namespace vexo::senses
