/*
 * Covers camera activation, device detection, audio clean-up, the model check and the hub's
 * bookkeeping. Some tests use the process-wide managers, whose state lasts from one test to the
 * next, while the event test builds its own hub so that its counts start from nothing. Folders and
 * settings are temporary.
 */
#include "vexo/services/senses.h"

#include <gtest/gtest.h>

#include <fstream>

#include "vexo/agent/test_support.h"

namespace vexo::senses {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::LogCapture;

TEST(Senses, NoSenseClaimsToRunWithoutCapture) {
  test_support::TempDir dir;
  for (const char* mode : {"on_demand", "always_on"}) {
    test_support::install_test_settings(dir.path() / "data", {{"CAMERA_MODE", mode}});
    // Both objects outlive each pass and each test, so they are put back to inactive before every
    // mode.
    get_camera_manager().deactivate();
    get_sensory_hub().deactivate_channel("video_camera");
    LogCapture logs;
    // The two modes take different paths to the same result: "on_demand" returns before asking the
    // camera, while "always_on" asks it and is turned down.
    auto_activate_always_on_senses();
    EXPECT_FALSE(get_camera_manager().is_active()) << mode;
    EXPECT_FALSE(get_sensory_hub().is_channel_active("video_camera")) << mode;
    EXPECT_EQ(logs.count("info: Camera auto-activated (always_on)"), 0u) << mode;
  }
  EXPECT_FALSE(get_camera_manager().activate());
  EXPECT_FALSE(get_audio_manager().activate());
  EXPECT_FALSE(get_audio_manager().is_active());
}

TEST(Senses, CameraAvailableOnlyWithAVideoDevice) {
  test_support::TempDir dir;
  fs::create_directories(dir.path() / "dev");
  std::ofstream(dir.path() / "dev" / "video0") << "";  // a plain file is no device
  EXPECT_FALSE(video_device_present(dir.path() / "dev"));
  // A missing folder answers false and does not throw.
  EXPECT_FALSE(video_device_present(dir.path() / "missing"));
  // /dev/null is a character device: one named video<N> counts.
  fs::create_symlink("/dev/null", dir.path() / "dev" / "video1");
  // The type check follows the link to its target, so the positive case needs no real camera.
  EXPECT_TRUE(video_device_present(dir.path() / "dev"));
}

TEST(Senses, FramesAndChannels) {
  get_camera_manager().add_frame("jpeg");
  // Deactivating drops the held frames even though the camera was not active.
  get_camera_manager().deactivate();
  EXPECT_EQ(get_camera_manager().frame_count(), 0u);
  // This sets a flag in the hub only; the audio manager is not consulted, so it may still report
  // itself inactive.
  EXPECT_TRUE(get_sensory_hub().activate_channel("audio_mic"));
  EXPECT_FALSE(get_sensory_hub().activate_channel("smell"));
}

TEST(Senses, AudioCleanupDeletesOnlyOldSegments) {
  test_support::TempDir dir;
  auto& s = test_support::install_test_settings(dir.path() / "data",
                                                {{"AUDIO_RETENTION_MINUTES", "60"}});
  test_support::FakeWallClock clock;
  const fs::path segs = s.AUDIO_SEGMENTS_DIR;
  test_support::write_file(segs / "old.wav", "a");
  test_support::write_file(segs / "new.wav", "b");
  test_support::write_file(segs / "folder" / "old.wav", "c");
  const auto file_time = [&](std::chrono::minutes age) {
    return std::chrono::file_clock::from_sys(clock.now() - age);
  };
  // Ages of 61 and 59 minutes lie on either side of the 60-minute retention, so only the first
  // file is over the limit.
  fs::last_write_time(segs / "old.wav", file_time(61min));
  fs::last_write_time(segs / "new.wav", file_time(59min));
  // The folder is past the limit too, which shows that age alone is not enough: only plain files
  // directly in the segments folder are deleted.
  fs::last_write_time(segs / "folder", file_time(120min));
  EXPECT_EQ(get_audio_manager().cleanup_old_segments(), 1);
  EXPECT_FALSE(fs::exists(segs / "old.wav"));
  EXPECT_TRUE(fs::exists(segs / "new.wav"));
  EXPECT_TRUE(fs::exists(segs / "folder" / "old.wav"));
}

TEST(Senses, EnsureModelReportsAMissingModel) {
  test_support::TempDir dir;
  test_support::install_test_settings(dir.path() / "data");
  EXPECT_EQ(wake_word_model_dir(), dir.path() / "program" / "models" / "vosk-model-small-fr");
  LogCapture logs;
  EXPECT_FALSE(ensure_model(wake_word_model_dir()));
  EXPECT_TRUE(logs.contains("warning: Wake-word model missing at "));
  // An empty folder is enough to turn the answer around, since only its existence is checked and
  // not its contents.
  fs::create_directories(wake_word_model_dir());
  EXPECT_TRUE(ensure_model(wake_word_model_dir()));
}

TEST(Senses, TheHubCountsEventsPerConversationAndKeepsTheLast200) {
  SensoryHub hub;
  const auto event = [](std::optional<std::string> sequence, std::string content) {
    // The timestamp is left out because the hub takes last_activity from the clock and not from
    // the event.
    return SensoryEvent{.channel_type = "text", .channel_id = "text_agent_api",
                        .event_type = "agent_action", .priority = "high",
                        .content = std::move(content), .sequence_id = std::move(sequence)};
  };
  EXPECT_EQ(hub.register_sequence("s1", "agent_protocol").source, "agent_protocol");
  hub.push_event(event("s1", "a"));
  hub.push_event(event("s2", "b"));  // unknown: registered as "auto"
  // The id is already known from the pushed event, so the source passed here is ignored.
  EXPECT_EQ(hub.register_sequence("s2", "discord").source, "auto");
  // Registration itself does not count as a message: "s1" was registered, then received one event.
  EXPECT_EQ(hub.get_sequence("s1")->message_count, 1);
  EXPECT_EQ(hub.get_sequence("s2")->message_count, 1);
  EXPECT_EQ(hub.get_sequence("s3"), nullptr);
  for (int i = 0; i < 250; ++i) hub.push_event(event(std::nullopt, std::to_string(i)));
  ASSERT_EQ(hub.events().size(), SensoryHub::kMaxEvents);
  // In all 2 + 250 = 252 events were pushed and 200 are kept, so the oldest 52 are gone: "a", "b"
  // and "0" to "49".
  EXPECT_EQ(hub.events().front().content, "50");
  EXPECT_EQ(hub.events().back().content, "249");
}

}  // namespace
}  // namespace vexo::senses
