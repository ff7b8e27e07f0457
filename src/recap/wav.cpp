/*
 * Writes mono 16-bit recordings that stay readable when the program dies, and repairs or measures
 * those left behind. Samples gather in buf_; flush() appends them to the file, and checkpoint()
 * flushes and then rewrites the header at offset 0. finalize() does a last checkpoint and syncs.
 * The repair side takes a path instead of a writer, accepts one fixed 44-byte header layout, and
 * works out the audio length from the file size rather than from the header.
 */
#include "wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log.h"
#include "wav/wav_header.h"

namespace halvo::recap {
namespace {

constexpr std::size_t kBufferBytes = 64 * 1024;
// The RIFF size fields are 32-bit: the data chunk can hold at most this many bytes.
constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFFFull - (kWavHeaderBytes - 8);

std::array<std::uint8_t, kWavHeaderBytes> header(std::uint32_t rate, std::uint32_t data_bytes) {
  return halvo::wav::header(rate, data_bytes);
}

// Repeats until n bytes are out, since write() may take fewer. The error goes to err rather than
// staying in errno, which a later close() could change.
bool write_all(int fd, const std::uint8_t* p, std::size_t n, int& err) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

Status write_header(int fd, std::uint32_t rate, std::uint32_t data_bytes) {
  auto h = header(rate, data_bytes);
  std::size_t off = 0;
  while (off < h.size()) {
    // pwrite() leaves the file position alone, so the next write() still appends after the samples
    // already there.
    ssize_t w = ::pwrite(fd, h.data() + off, h.size() - off, static_cast<off_t>(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail_status(os_error(errno));
    }
    off += static_cast<std::size_t>(w);
  }
  return ok_status();
}

}  // namespace

Result<std::unique_ptr<WavWriter>> WavWriter::create(const std::filesystem::path& path,
                                                     std::uint32_t sample_rate) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == EEXIST) {
    // Only a header-only leftover of an earlier failed start may be replaced.
    struct stat st {};
    // 44 bytes or fewer means no samples; a file of 46 bytes already holds one and is kept.
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) <= kWavHeaderBytes) {
      fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
      // The mode argument of open() applies only to a new file, so a replaced one gets 0600 here.
      if (fd >= 0) ::fchmod(fd, 0600);
    } else {
      // lstat() may have changed errno; the caller is to be told that the file exists.
      errno = EEXIST;
    }
  }
  if (fd < 0) return Result<std::unique_ptr<WavWriter>>::fail(os_error(errno));
  auto h = header(sample_rate, 0);
  int err = 0;
  // What a failure leaves behind is at most a header, which a later create() may replace.
  if (!write_all(fd, h.data(), h.size(), err)) {
    ::close(fd);
    return Result<std::unique_ptr<WavWriter>>::fail(os_error(err));
  }
  return std::unique_ptr<WavWriter>(new WavWriter(fd, path, sample_rate));
}

WavWriter::WavWriter(int fd, std::filesystem::path path, std::uint32_t rate)
    : fd_(fd), path_(std::move(path)), rate_(rate) {
  buf_.reserve(kBufferBytes);
}

WavWriter::~WavWriter() {
  (void)finalize();
  if (fd_ >= 0) ::close(fd_);
}

Status WavWriter::write_sample(std::int16_t s) {
  if (finalized_) return fail_status("writer already finalized");
  // Tested before the sample is added: 2147483629 samples, or 4294967258 bytes, are the most that
  // fit.
  if ((samples_ + 1) * 2 > kMaxDataBytes)
    return fail_status("recording exceeds the WAV size limit");
  auto u = static_cast<std::uint16_t>(s);
  buf_.push_back(u & 0xFF);
  buf_.push_back(u >> 8);
  ++samples_;
  // Checked before the buffer size because a checkpoint flushes too. At 48 kHz the buffer fills
  // after 32768 samples and causes a plain flush; the header follows at 48000.
  if (samples_ - header_samples_ >= rate_) return checkpoint();
  if (buf_.size() >= kBufferBytes) return flush();
  return ok_status();
}

Status WavWriter::write(std::span<const std::int16_t> samples) {
  if (finalized_) return fail_status("writer already finalized");
  // What still fits under the size limit is written; the rest fails.
  const std::uint64_t room = kMaxDataBytes / 2 > samples_ ? kMaxDataBytes / 2 - samples_ : 0;
  const bool too_long = samples.size() > room;
  if (too_long) samples = samples.first(static_cast<std::size_t>(room));
  const std::size_t off = buf_.size();
  buf_.resize(off + 2 * samples.size());
  std::uint8_t* out = buf_.data() + off;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    auto u = static_cast<std::uint16_t>(samples[i]);
    out[2 * i] = u & 0xFF;
    out[2 * i + 1] = u >> 8;
  }
  samples_ += samples.size();
  if (samples_ - header_samples_ >= rate_) {
    if (auto st = checkpoint(); !st) return st;
  } else if (buf_.size() >= kBufferBytes) {
    if (auto st = flush(); !st) return st;
  }
  if (too_long) return fail_status("recording exceeds the WAV size limit");
  return ok_status();
}

Status WavWriter::flush() {
  int err = 0;
  if (!buf_.empty() && !write_all(fd_, buf_.data(), buf_.size(), err)) {
    buf_.clear();
    return fail_status(os_error(err));
  }
  buf_.clear();
  return ok_status();
}

Status WavWriter::checkpoint() {
  // Samples go out first: if that fails, this call leaves the header's sizes as they were instead
  // of counting bytes that were not written.
  auto st = flush();
  if (!st) return st;
  if (auto w = write_header(fd_, rate_, static_cast<std::uint32_t>(samples_ * 2)); !w) return w;
  header_samples_ = samples_;
  return ok_status();
}

Status WavWriter::finalize() {
  if (finalized_) return ok_status();
  // Set before the work so that the destructor's call, after an explicit finalize(), returns at
  // once.
  finalized_ = true;
  if (auto st = checkpoint(); !st) return st;
  // EINVAL and EROFS are what fsync() gives for a file that does not support syncing, so they do
  // not count as failures.
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) return fail_status(os_error(errno));
  return ok_status();
}

namespace {

// A recording of ours, opened: its size, its header's sample rate and the data size it counts.
struct OpenRecording {
  int fd = -1;
  std::uint64_t file_bytes = 0;
  std::uint32_t rate = 0;
  std::uint32_t counted = 0;     // the data size the header counts
  std::uint32_t riff_size = 0;
  OpenRecording() = default;
  OpenRecording(const OpenRecording&) = delete;
  OpenRecording& operator=(const OpenRecording&) = delete;
  ~OpenRecording() {
    if (fd >= 0) ::close(fd);
  }
  // The data bytes the file holds, whole samples only.
  std::uint64_t held() const {
    // With 1245 bytes in the file, 1201 follow the header and clearing the lowest bit gives 1200.
    // The cap keeps the result within the header's 32-bit field.
    return std::min(file_bytes - kWavHeaderBytes, kMaxDataBytes) & ~std::uint64_t{1};
  }
};

Status open_recording(const std::filesystem::path& path, int flags, OpenRecording& r) {
  r.fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
  if (r.fd < 0) return fail_status(os_error(errno));
  struct stat st {};
  if (::fstat(r.fd, &st) != 0) return fail_status(os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail_status("not a regular file");
  std::array<std::uint8_t, kWavHeaderBytes> h{};
  if (::pread(r.fd, h.data(), h.size(), 0) != static_cast<ssize_t>(h.size()))
    return fail_status("shorter than a WAV header");
  auto get_u32 = [&](std::size_t at) {
    return static_cast<std::uint32_t>(h[at]) | static_cast<std::uint32_t>(h[at + 1]) << 8 |
           static_cast<std::uint32_t>(h[at + 2]) << 16 |
           static_cast<std::uint32_t>(h[at + 3]) << 24;
  };
  r.rate = get_u32(24);
  // One layout passes: a 16-byte fmt chunk, PCM, one channel, 16 bits, the data chunk at 36. A
  // zero rate is refused because recording_seconds() divides by it.
  if (std::memcmp(&h[0], "RIFF", 4) != 0 || std::memcmp(&h[8], "WAVE", 4) != 0 ||
      std::memcmp(&h[12], "fmt ", 4) != 0 || std::memcmp(&h[36], "data", 4) != 0 ||
      get_u32(16) != 16 || h[20] != 1 || h[21] != 0 || h[22] != 1 || h[23] != 0 || h[34] != 16 ||
      h[35] != 0 || r.rate == 0)
    return fail_status("not a mono 16-bit PCM recording");
  r.file_bytes = static_cast<std::uint64_t>(st.st_size);
  r.counted = get_u32(40);
  r.riff_size = get_u32(4);
  return ok_status();
}

}  // namespace

Result<bool> repair_wav(const std::filesystem::path& path) {
  using R = Result<bool>;
  OpenRecording r;
  if (auto s = open_recording(path, O_RDWR, r); !s) return R::fail(s.error());
  const std::uint64_t held = r.held();
  // The RIFF size must be the data size plus 36, so a header with the right data size but a stale
  // RIFF size is rewritten too.
  if (r.counted >= held && r.riff_size == 36 + r.counted) return false;
  if (r.counted > held) return R::fail("its header counts more audio than it holds");
  if (auto w = write_header(r.fd, r.rate, static_cast<std::uint32_t>(held)); !w)
    return R::fail(w.error());
  if (::fsync(r.fd) != 0 && errno != EINVAL && errno != EROFS) return R::fail(os_error(errno));
  return true;
}

Result<double> recording_seconds(const std::filesystem::path& path) {
  OpenRecording r;
  if (auto s = open_recording(path, O_RDONLY, r); !s) return Result<double>::fail(s.error());
  // Two bytes a sample: 96000 bytes at 48000 Hz give 1.0.
  return static_cast<double>(r.held()) / 2.0 / r.rate;
}

void repair_recordings(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    const auto& p = entry.path();
    if (p.extension() != ".wav" || !entry.is_regular_file(ec)) continue;
    auto r = repair_wav(p);
    if (!r) {
      log_line("[recap] recording " + p.string() + " left as it is: " + r.error());
    } else if (r.value()) {
      log_line("[recap] repaired the recording " + p.string() +
               ": its header now counts all the audio it holds");
    }
  }
}

}  // namespace halvo::recap
