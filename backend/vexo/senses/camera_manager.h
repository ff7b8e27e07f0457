// The assistant's eye memory: while the eyes are open, the last 20 webcam frames the main
// window sends, each as a file and as base64 text; the newest is what the assistant sees.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

namespace vexo::senses {

struct CapturedFrame {
  std::filesystem::path path;
  std::chrono::system_clock::time_point timestamp;
  std::string base64_data;
  std::string media_type = "image/jpeg";
  // The agent context's pending image: data, media_type, path.
  boost::json::object to_pending_image() const;
};

class CameraManager {
 public:
  static constexpr std::size_t kMaxFrames = 20;

  // Creates `storage_dir` and deletes the frame files an earlier run left there.
  explicit CameraManager(std::filesystem::path storage_dir);

  // The camera is the main window's webcam, which may always be asked for.
  bool is_available() const { return true; }
  bool is_active() const { return active_; }
  // A frame arrived less than 10 s ago.
  bool is_receiving() const;
  bool activate();
  // Closes the eyes and forgets the frames (their files stay until the next start).
  void deactivate();
  // Stores a frame while the eyes are open. Text that is not base64, or a declared type that
  // is not a still image the model reads (JPEG, PNG, WebP, GIF), is logged and dropped.
  void receive_frame(const std::string& base64_data, const std::string& media_type = "image/jpeg");

  std::optional<CapturedFrame> get_latest_frame() const;
  // Nothing while the eyes are closed, else the newest frame.
  boost::asio::awaitable<std::optional<CapturedFrame>> capture() const;
  std::vector<CapturedFrame> get_frames_for_context() const;
  boost::json::object get_status() const;
  std::size_t frame_count() const;
  const std::filesystem::path& storage_dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  bool active_ = false;
  std::optional<std::chrono::system_clock::time_point> last_frame_time_;
  long long frames_received_ = 0;
  mutable std::mutex mu_;
  std::deque<CapturedFrame> frames_;
};

// Thread: the loop thread only.
CameraManager& get_camera_manager();
boost::asio::awaitable<std::optional<CapturedFrame>> capture_photo();

// Standard base64 (padding required); nothing when the text is not base64.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace vexo::senses
