/*
 * Builds unique names for audio files and writes their bytes to disk. store_audio_file asks
 * audio_file_name for a name, which takes its random tail from random_hex8, and then creates the
 * file exclusively, so an existing file is never overwritten. Failures leave as
 * std::runtime_error, and only a name clash is retried.
 */
#include "vexo/voice/audio_files.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "net/runtime.h"
#include "vexo/config/settings.h"
#include "vexo/utils/utc_text.h"

namespace vexo::voice {

std::string random_hex8() {
  unsigned char b[4];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("random source failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // High nibble first, two digits a byte: 0x3f adds "3f", so four bytes give eight digits.
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string audio_file_name(std::string_view prefix, std::string_view ext, bool utc,
                            std::chrono::system_clock::time_point now) {
  std::string when;
  if (utc) {
    when = utils::utc_text(now, "%Y%m%d_%H%M%S");
  } else {
    const std::time_t tt = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[32];
    // strftime returns the length it wrote, here 8 + 1 + 6 = 15 characters, and assign takes just
    // that many from buf.
    when.assign(buf, std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm));
  }
  std::string name(prefix);
  name += '_';
  name += when;
  name += '_';
  name += random_hex8();
  name += '.';
  name += ext;
  return name;
}

std::filesystem::path store_audio_file(std::string_view prefix, std::string_view ext, bool utc,
                                       std::string_view bytes) {
  const auto dir = config::settings().AUDIO_DIR;
  std::error_code ec;
  // The error code is not looked at here: if the folder could not be made, the open below fails
  // and reports it.
  std::filesystem::create_directories(dir, ec);
  // Each round draws a fresh time and fresh digits. Only EEXIST leads to another round; other open
  // errors throw at once.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const auto path = dir / audio_file_name(prefix, ext, utc, net::system_now());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      throw std::runtime_error("Cannot write " + path.filename().string() + ": " +
                               std::strerror(errno));
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The text is taken before close() and remove(), which may change errno.
        const std::string why = std::strerror(errno);
        ::close(fd);
        // A partly written file is removed, so a failed call leaves no truncated audio behind.
        std::filesystem::remove(path, ec);
        throw std::runtime_error("Cannot write " + path.filename().string() + ": " + why);
      }
      // write() may take fewer bytes than asked, so the next round goes on from this offset.
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return path;
  }
  throw std::runtime_error("Cannot find a free name in " + dir.string());
}

}  // namespace vexo::voice
