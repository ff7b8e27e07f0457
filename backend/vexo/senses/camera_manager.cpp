/*
 * Takes webcam frames as base64 text, checks and decodes them, and keeps the newest in memory with
 * a matching file on disk. A frame passes through receive_frame(): type check, decoding, a unique
 * name, a write to a side file, a rename, and only then an entry in the shared deque, which evicts
 * the oldest beyond the limit. The mutex covers that deque; the active flag, the counter and the
 * last arrival time are used without it. Readers get copies, so a frame they hold survives
 * eviction from memory, though its file may be gone.
 */
#include "vexo/senses/camera_manager.h"

#include <array>
#include <ctime>
#include <exception>
#include <fstream>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "net/runtime.h"
#include "vexo/config/settings.h"
#include "vexo/senses/transcription.h"
#include "vexo/utils/utc_text.h"

namespace vexo::senses {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// The comparison is exact: another letter case or an added parameter makes the type unreadable.
bool readable_image(const std::string& type) {
  return type == "image/jpeg" || type == "image/png" || type == "image/webp" ||
         type == "image/gif";
}

// frame_<%Y%m%d_%H%M%S_%f>.jpg of the moment of receipt.
std::string frame_name(std::chrono::system_clock::time_point t) {
  // Rounding down keeps the remainder between 0 and 999,999 microseconds. A moment 34,567 µs into
  // its second yields "_034567"; the zero padding keeps names in time order when sorted as text.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t - secs).count();
  char fraction[32];
  std::snprintf(fraction, sizeof fraction, "_%06lld", static_cast<long long>(micros));
  return "frame_" + utils::utc_text(secs, "%Y%m%d_%H%M%S") + fraction;
}

}  // namespace

// Each group of four characters carries 4 x 6 = 24 bits, that is three bytes. "aGk=" gives the
// values 26, 6, 36 and 0, so n is 0x686900; its one pad drops the last byte and leaves "hi". An
// empty text is valid and decodes to an empty string, not to nothing.
std::optional<std::string> decode_base64(std::string_view text) {
  static const std::array<int, 256> table = [] {
    std::array<int, 256> t{};
    // -1 marks a character outside the alphabet, since 0 is a real value ('A').
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The cast to unsigned char matters again at the lookup: where char is signed, a byte above
    // 0x7f would otherwise be a negative index.
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
  }();
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<std::size_t>(k)];
      // One byte needs at least two characters, so '=' in the first or second place is refused
      // too.
      if (c == '=') {
        // Padding only at the end of the last quantum.
        if (i + 4 != text.size() || k < 2) return std::nullopt;
        ++pads;
        v[k] = 0;
        continue;
      }
      // A character after a pad, as in "aG=k", is refused.
      if (pads) return std::nullopt;
      v[k] = table[static_cast<unsigned char>(c)];
      if (v[k] < 0) return std::nullopt;
    }
    const unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                       (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pads < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pads < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

// Hands on the text as it was received, so the image is neither read back from disk nor encoded
// again.
json::object CapturedFrame::to_pending_image() const {
  return {{"data", base64_data}, {"media_type", media_type}, {"path", path.string()}};
}

// Both prefix and suffix must match, so other files in the folder are left alone. The ".part"
// names are side files that receive_frame() did not get to rename. An exception ends the sweep
// with a warning and the manager is still constructed.
CameraManager::CameraManager(fs::path storage_dir) : dir_(std::move(storage_dir)) {
  try {
    fs::create_directories(dir_);
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if ((name.starts_with("frame_") && name.ends_with(".jpg")) ||
          (name.starts_with(".frame_") && name.ends_with(".jpg.part")))
        fs::remove(entry.path());
    }
  } catch (const std::exception& e) {
    spdlog::warn("📷 Cleanup error: {}", e.what());
  }
}

bool CameraManager::is_receiving() const {
  // Does not look at active_, so it can stay true for up to 10 s after the eyes close.
  return last_frame_time_ && net::system_now() - *last_frame_time_ < std::chrono::seconds(10);
}

bool CameraManager::activate() {
  active_ = true;
  spdlog::info("👁️ Camera activated - eyes are now open");
  return true;
}

void CameraManager::deactivate() {
  active_ = false;
  {
    std::lock_guard lock(mu_);
    frames_.clear();
  }
  spdlog::info("😴 Camera deactivated - eyes are now closed");
}

// The arrival time and the counter change before the frame is checked, so a rejected frame still
// counts as received. Any exception below is logged here and does not reach the caller.
void CameraManager::receive_frame(const std::string& base64_data, const std::string& media_type) {
  if (!active_) return;
  const auto now = net::system_now();
  last_frame_time_ = now;
  ++frames_received_;
  try {
    if (!readable_image(media_type)) throw std::runtime_error("unsupported media type " + media_type);
    const auto bytes = decode_base64(base64_data);
    if (!bytes) throw std::runtime_error("frame data is not base64");
    const std::string base = frame_name(now);
    fs::path path = dir_ / (base + ".jpg");
    // Frames received in the same microsecond get _1, _2 and so on, so an existing file is not
    // overwritten.
    for (int n = 1; fs::exists(path); ++n) path = dir_ / (base + "_" + std::to_string(n) + ".jpg");
    // Written aside and renamed into place: whoever lists the folder sees whole frames only.
    const fs::path part = dir_ / ("." + path.filename().string() + ".part");
    {
      std::ofstream out(part, std::ios::binary | std::ios::trunc);
      out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
      // Closed before the check because buffered bytes may reach the disk only now, and a failure
      // of that shows only in the stream's state.
      out.close();
      if (!out) {
        std::error_code ignored;
        fs::remove(part, ignored);
        throw std::runtime_error("cannot write " + path.string());
      }
    }
    fs::rename(part, path);
    // The lock is taken after the disk write, so readers do not wait for it.
    std::lock_guard lock(mu_);
    frames_.push_back(CapturedFrame{path, now, base64_data, media_type});
    // The 21st frame pushes out the first, file and entry together. A file that is already gone is
    // no error for remove(), and a failed delete still drops the entry.
    while (frames_.size() > kMaxFrames) {
      std::error_code ec;
      fs::remove(frames_.front().path, ec);
      if (ec) spdlog::warn("📷 Failed to delete old frame: {}", ec.message());
      frames_.pop_front();
    }
  } catch (const std::exception& e) {
    spdlog::error("📷 Error saving frame: {}", e.what());
  }
}

std::optional<CapturedFrame> CameraManager::get_latest_frame() const {
  std::lock_guard lock(mu_);
  if (frames_.empty()) return std::nullopt;
  return frames_.back();
}

boost::asio::awaitable<std::optional<CapturedFrame>> CameraManager::capture() const {
  if (!active_) co_return std::nullopt;
  co_return get_latest_frame();
}

std::vector<CapturedFrame> CameraManager::get_frames_for_context() const {
  std::lock_guard lock(mu_);
  return {frames_.begin(), frames_.end()};
}

std::size_t CameraManager::frame_count() const {
  std::lock_guard lock(mu_);
  return frames_.size();
}

// mu_ must not be held here: frame_count() takes it and a std::mutex cannot be locked twice by one
// thread.
json::object CameraManager::get_status() const {
  json::object o;
  o["available"] = is_available();
  o["active"] = active_;
  o["receiving"] = is_receiving();
  o["frame_count"] = static_cast<long long>(frame_count());
  o["max_frames"] = static_cast<long long>(kMaxFrames);
  o["frames_received"] = frames_received_;
  if (last_frame_time_) {
    o["last_frame_time"] = iso_utc(*last_frame_time_);
  } else {
    o["last_frame_time"] = nullptr;
  }
  o["storage_dir"] = dir_.string();
  return o;
}

CameraManager& get_camera_manager() {
  // Built on the first call, so the folder is created and swept at that moment.
  static CameraManager m(config::settings().CAMERA_FRAMES_DIR);
  return m;
}

boost::asio::awaitable<std::optional<CapturedFrame>> capture_photo() {
  co_return co_await get_camera_manager().capture();
}

}  // namespace vexo::senses
