/*
 * Collects incoming audio into raw segment files and keeps a bounded list of transcript lines that
 * a background thread saves as JSON. Chunks gather in buffer_ until age or size makes
 * save_segment_locked write them out; lines go into lines_, and request_save then wakes
 * writer_loop. mu_ guards the buffer, segments and lines, wmu_ the writer's counters and stop
 * flag, and the two are not held together. A periodic cleanup drops what is older than the
 * retention time.
 */
#include "vexo/senses/audio_manager.h"

#include <pthread.h>

#include <ctime>
#include <exception>
#include <fstream>

#include <boost/json/serialize.hpp>
#include <spdlog/spdlog.h>

#include "net/runtime.h"
#include "text/text.h"
#include "vexo/config/settings.h"
#include "vexo/senses/transcription.h"
#include "vexo/utils/utc_text.h"
#include "vexo/utils/utf8.h"

namespace vexo::senses {

namespace fs = std::filesystem;
namespace json = boost::json;
using SysTime = std::chrono::system_clock::time_point;

namespace {

std::string pad(int n) { return std::string(static_cast<std::size_t>(n), ' '); }

// JSON indented by 2, non-ASCII characters as they are: the transcript file's form.
std::string pretty(const json::value& v, int indent = 0) {
  if (const auto* a = v.if_array()) {
    if (a->empty()) return "[]";
    std::string out = "[\n";
    for (std::size_t i = 0; i < a->size(); ++i) {
      // The value itself is written without leading spaces; the caller pads its first line. An
      // object inside a top-level array thus starts at 2 spaces and its keys at 4.
      out += pad(indent + 2) + pretty((*a)[i], indent + 2);
      out += i + 1 < a->size() ? ",\n" : "\n";
    }
    return out + pad(indent) + "]";
  }
  if (const auto* o = v.if_object()) {
    if (o->empty()) return "{}";
    std::string out = "{\n";
    std::size_t i = 0;
    for (const auto& kv : *o) {
      // The key goes through the serializer too, so quotes and control characters in it are
      // escaped.
      out += pad(indent + 2) + json::serialize(json::string(kv.key())) + ": " +
             pretty(kv.value(), indent + 2);
      out += ++i < o->size() ? ",\n" : "\n";
    }
    return out + pad(indent) + "}";
  }
  return json::serialize(v);
}

}  // namespace

json::object TranscriptionSegment::to_dict() const {
  return {{"text", text}, {"timestamp", iso_utc(timestamp)}, {"is_final", is_final}};
}

AudioManager::AudioManager(fs::path storage_dir, std::chrono::minutes retention)
    : dir_(std::move(storage_dir)), retention_(retention) {
  // With an error code, a folder that cannot be created is logged and construction goes on.
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) spdlog::warn("🎤 Cannot create {}: {}", dir_.string(), ec.message());
  // Started in the body, when all members are initialized, because the thread uses them at once.
  writer_ = std::thread([this] { writer_loop(); });
  // Linux allows 15 characters in a thread name, and this one uses all of them.
  pthread_setname_np(writer_.native_handle(), "audio-buffer-sa");
}

AudioManager::~AudioManager() {
  {
    std::lock_guard lock(wmu_);
    // Set under the lock so that the writer cannot miss it between testing its condition and going
    // to sleep.
    stopping_ = true;
  }
  wcv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

bool AudioManager::is_receiving() const {
  return last_chunk_time_ && net::system_now() - *last_chunk_time_ < std::chrono::seconds(5);
}

bool AudioManager::activate() {
  active_ = true;
  {
    std::lock_guard lock(mu_);
    segment_start_ = net::system_now();
  }
  spdlog::info("👂 Audio activated - ears are now open");
  return true;
}

void AudioManager::deactivate() {
  {
    std::lock_guard lock(mu_);
    // Saving comes first because it needs the buffer and start time that are cleared below.
    save_segment_locked();
    active_ = false;
    buffer_.clear();
    segment_start_.reset();
  }
  spdlog::info("🔇 Audio deactivated - ears are now closed");
}

void AudioManager::receive_audio_chunk(std::string_view bytes) {
  if (!active_) return;
  const SysTime now = net::system_now();
  last_chunk_time_ = now;
  ++chunks_received_;
  std::lock_guard lock(mu_);
  if (!segment_start_) segment_start_ = now;
  buffer_.append(bytes);
  // Tested only when a chunk arrives. The chunk is appended whole first, so a segment can be
  // larger than kSegmentMaxBytes.
  if (now - *segment_start_ >= kSegmentDuration || buffer_.size() >= kSegmentMaxBytes)
    save_segment_locked();
}

// The caller must hold mu_. Does nothing without audio or a start time.
void AudioManager::save_segment_locked() {
  if (buffer_.empty() || !segment_start_) return;
  const std::string base = utils::utc_text(*segment_start_, "%Y%m%d_%H%M%S");
  std::string id = base;
  std::error_code ec;
  // Names are exact to the second, so a second segment in that second gets "_1", the next "_2".
  // The disk is checked too, so a file from an earlier run is not overwritten.
  for (int n = 1; segments_.contains(id) || fs::exists(dir_ / ("segment_" + id + ".pcm"), ec); ++n)
    id = base + "_" + std::to_string(n);
  const fs::path path = dir_ / ("segment_" + id + ".pcm");
  const SysTime now = net::system_now();
  try {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    // Closing before the test makes a failed flush show in the stream's state.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
    segments_[id] = AudioSegment{id, *segment_start_, now, path, buffer_.size()};
    spdlog::debug("🎤 Saved segment {} ({} bytes)", id, buffer_.size());
  } catch (const std::exception& e) {
    spdlog::error("🎤 Failed to save segment: {}", e.what());
  }
  // Cleared after a failed write as well: that audio is lost, but the buffer cannot grow without
  // end.
  buffer_.clear();
  segment_start_ = now;
}

void AudioManager::add_transcription(const std::string& text, std::optional<SysTime> ts,
                                     bool is_final) {
  const std::string clean(halvo::text::trimmed(text));
  if (clean.empty()) return;
  const SysTime when = ts.value_or(net::system_now());
  {
    std::lock_guard lock(mu_);
    TranscriptionSegment line{clean, when, is_final};
    // An interim line replaces the interim line before it: "hel" then "hello" leaves only "hello".
    // A final line is appended, so the last interim stays in front of it, and the readers below
    // skip it.
    if (!is_final && !lines_.empty() && !lines_.back().is_final) {
      lines_.back() = std::move(line);
    } else {
      lines_.push_back(std::move(line));
    }
    while (lines_.size() > kMaxTranscriptionBuffer) lines_.pop_front();
  }
  request_save();
  // Broadcast only from the network thread; a call from another thread stores the line without
  // sending it.
  if (net::io().get_executor().running_in_this_thread())
    broadcast_transcription_update(clean, is_final, when, "me", std::nullopt);
  // The info log gets only the length; the words themselves go to the debug level.
  if (is_final) {
    spdlog::info("🎙️ TRANSCRIPTION: final line of {} characters", utils::utf8_length(clean));
    spdlog::debug("🎙️ TRANSCRIPTION: {}", clean);
  }
}

std::optional<std::pair<std::string, std::string>> AudioManager::get_last_final_transcription() const {
  std::lock_guard lock(mu_);
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    if (it->is_final) return std::make_pair(it->text, utils::utc_text(it->timestamp, "%H:%M:%S"));
  }
  return std::nullopt;
}

std::string AudioManager::get_recent_transcription(int minutes) const {
  const SysTime cutoff = net::system_now() - std::chrono::minutes(minutes);
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) {
    if (!l.is_final || l.timestamp < cutoff) continue;
    if (!out.empty()) out += '\n';
    out += "[" + utils::utc_text(l.timestamp, "%H:%M:%S") + "] " + l.text;
  }
  return out;
}

std::string AudioManager::format_for_context(int minutes) const {
  // With listening off, lines heard earlier are not shown even when they fall within the window.
  if (!active_) return "🔇 **Oreilles fermées** — Tu n'écoutes pas l'environnement.";
  const std::string recent = get_recent_transcription(minutes);
  if (recent.empty()) {
    return "👂 **Oreilles ouvertes** — Tu écoutes l'environnement.\n*Aucune parole détectée dans les " +
           std::to_string(minutes) + " dernières minutes.*";
  }
  return "👂 **Oreilles ouvertes** — Voici ce que tu as entendu :\n\n```\n" + recent + "\n```";
}

int AudioManager::cleanup_old_segments() {
  const SysTime now = net::system_now();
  const SysTime cutoff = now - retention_;
  int removed = 0;
  {
    std::lock_guard lock(mu_);
    for (auto it = segments_.begin(); it != segments_.end();) {
      if (it->second.end_time && *it->second.end_time < cutoff) {
        std::error_code ec;
        fs::remove(it->second.path, ec);
        if (ec) spdlog::warn("🎤 Failed to delete segment: {}", ec.message());
        // Forgotten even if the deletion failed; the folder scan below then sees the file as
        // unknown and may try again.
        it = segments_.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
    std::erase_if(lines_, [&](const TranscriptionSegment& l) { return l.timestamp < cutoff; });
    // Raw audio an earlier run left behind would otherwise stay on disk for good.
    std::error_code ec;
    for (fs::directory_iterator d(dir_, ec), end; !ec && d != end; d.increment(ec)) {
      const std::string name = d->path().filename().string();
      if (!name.starts_with("segment_") || !name.ends_with(".pcm")) continue;
      std::error_code fe;
      if (d->is_symlink(fe) || !d->is_regular_file(fe)) continue;
      // The prefix has 8 characters and ".pcm" 4, so "segment_x_1.pcm" gives 15 - 12 = 3
      // characters, "x_1". The two cannot overlap, so the subtraction does not go below zero.
      const std::string id = name.substr(8, name.size() - 12);
      if (segments_.contains(id)) continue;
      const auto mtime = std::chrono::file_clock::to_sys(d->last_write_time(fe));
      // A file whose time cannot be read is left alone.
      if (fe || mtime >= cutoff) continue;
      if (fs::remove(d->path(), fe)) ++removed;
    }
  }
  if (removed > 0) {
    spdlog::info("🎤 Cleaned up {} old audio segment(s)", removed);
    request_save();
  }
  return removed;
}

boost::asio::awaitable<void> AudioManager::start_cleanup_loop() {
  for (;;) {
    // Sleeps first, so the first cleanup comes one interval after the start. An exception is
    // logged and the loop goes on.
    co_await net::sleep_for(kCleanupInterval);
    try {
      cleanup_old_segments();
    } catch (const std::exception& e) {
      spdlog::error("🎤 Cleanup error: {}", e.what());
    }
  }
}

long long AudioManager::total_segments() const {
  std::lock_guard lock(mu_);
  return static_cast<long long>(segments_.size());
}

long long AudioManager::total_transcription_chars() const {
  std::lock_guard lock(mu_);
  long long n = 0;
  for (const auto& l : lines_) {
    if (l.is_final) n += static_cast<long long>(utils::utf8_length(l.text));
  }
  return n;
}

json::object AudioManager::get_status() const {
  std::size_t bytes = 0;
  std::size_t count = 0;
  {
    // The lock ends with this block because total_transcription_chars and is_receiving are called
    // after it, and the former takes mu_ itself.
    std::lock_guard lock(mu_);
    for (const auto& [id, s] : segments_) bytes += s.total_bytes;
    count = segments_.size();
  }
  json::object o;
  o["active"] = active_;
  o["receiving"] = is_receiving();
  o["total_segments"] = static_cast<long long>(count);
  // Whole kilobytes, rounded down: 1023 bytes show as 0.
  o["total_audio_kb"] = static_cast<long long>(bytes / 1024);
  o["total_transcription_chars"] = total_transcription_chars();
  o["chunks_received"] = chunks_received_;
  if (last_chunk_time_) {
    o["last_chunk_time"] = iso_utc(*last_chunk_time_);
  } else {
    o["last_chunk_time"] = nullptr;
  }
  o["storage_dir"] = dir_.string();
  return o;
}

void AudioManager::request_save() {
  {
    std::lock_guard lock(wmu_);
    ++asked_;
  }
  wcv_.notify_all();
}

void AudioManager::flush() {
  std::unique_lock lock(wmu_);
  // Waits only for the saves asked for so far, so later requests cannot prolong it. It also
  // returns after a failed write or when the manager is stopping.
  const std::uint64_t target = asked_;
  wcv_.wait(lock, [&] { return written_ >= target || stopping_; });
}

void AudioManager::writer_loop() {
  for (;;) {
    std::uint64_t target = 0;
    {
      std::unique_lock lock(wmu_);
      wcv_.wait(lock, [&] { return stopping_ || asked_ > written_; });
      // Stops only when no request is open, so one made before the shutdown is still written.
      if (asked_ <= written_ && stopping_) return;
      // Every ask up to now is answered by this one write of the newest buffer.
      target = asked_;
    }
    // Copied under mu_ and written after its release, so slow disk work does not hold up incoming
    // audio.
    json::array snapshot;
    {
      std::lock_guard lock(mu_);
      for (const auto& l : lines_) snapshot.push_back(l.to_dict());
    }
    const fs::path file = dir_ / "transcription_buffer.json";
    const fs::path tmp = dir_ / "transcription_buffer.json.tmp";
    try {
      {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << pretty(snapshot);
        out.close();
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
      }
      // Renaming within one folder replaces the old file in one step, so a reader finds either the
      // old or the new text, not half of one.
      fs::rename(tmp, file);
    } catch (const std::exception& e) {
      spdlog::warn("📝 Failed to save transcription buffer: {}", e.what());
    }
    {
      std::lock_guard lock(wmu_);
      // Advanced after a failure too, otherwise flush would hang and the loop would retry without
      // pause. With asked_ at 7 and written_ at 4, one write answers all three.
      written_ = target;
    }
    wcv_.notify_all();
  }
}

AudioManager& get_audio_manager() {
  // Built on the first call, so the folder and retention are read from the settings once; later
  // changes do not reach it.
  static AudioManager m(config::settings().AUDIO_SEGMENTS_DIR,
                        std::chrono::minutes(config::settings().AUDIO_RETENTION_MINUTES));
  return m;
}

}  // namespace vexo::senses
