/*
 * Reads media files as base64, hands paths to the desktop opener and reports the backend's
 * start-up error and address. Reading tests the extension of the given name first, then opens the
 * file and runs the remaining tests on the open descriptor. The opening commands check the path
 * with stat and pass it to an Opener that the caller can replace. Failures come back as error
 * texts.
 */
#include "file_commands.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "supervisor/supervision.h"
#include "text/text.h"
#include "text_util.h"

namespace halvo::shell {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Entries are lower case and without a dot, because the extension is lowered and stripped of its
// dot before the comparison.
constexpr std::array<std::string_view, 12> kAllowedExtensions = {
    "png", "jpg", "jpeg", "gif", "webp", "bmp", "heic", "heif", "mp3", "wav", "m4a", "ogg"};
// Matched anywhere in the path, not just at its start. The slashes on both sides limit a match to
// whole directory names: "/home/u/etc/a.png" matches "/etc/", "/home/u/etcetera/a.png" does not.
constexpr std::array<std::string_view, 7> kBlockedLocations = {
    "/etc/",  "/private/etc/",       "/var/root/",      "/System/",
    "/.ssh/", "/Library/Keychains/", "/private/var/db/"};

// Extension of the final component: after its last dot, when that dot is not its first
// character.
std::optional<std::string> extension_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // "a.tar.gz" gives "gz" and ".png" gives nothing, since its only dot comes first. "name." gives
  // an empty extension, which is a value and is refused later by the allow list.
  size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

bool is_blocked(const std::string& canonical) {
  for (auto loc : kBlockedLocations) {
    if (canonical.find(loc) != std::string::npos) return true;
  }
  return false;
}

// Changes only the bytes A to Z, whatever the locale, so multi-byte UTF-8 characters pass through
// intact.
std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Only `s` is lowered, so the suffix must be given in lower case.
bool ends_with_ci(const std::string& s, std::string_view suffix) {
  std::string l = lower_ascii(s);
  return l.size() >= suffix.size() &&
         l.compare(l.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Refuses what the desktop's handler would run rather than show.
fw::Status check_openable(const std::string& path, const struct stat& st, const char* command) {
  // One execute bit for owner, group or others is enough to refuse. The test is limited to regular
  // files because directories carry the same bits as search permission and must still open.
  if (S_ISREG(st.st_mode) && ((st.st_mode & 0111) != 0 || ends_with_ci(path, ".desktop"))) {
    return fw::make_error(
        std::string(command) +
        ": refusing to hand an executable or launcher file to the desktop: " + path);
  }
  return fw::ok_status();
}

}  // namespace

fw::Result<std::string> read_file_base64(const std::string& path, uint64_t max_bytes) {
  auto ext = extension_of(path);
  if (!ext || !text::valid_utf8(*ext))
    return fw::make_error("read_file_base64: file has no extension");
  std::string lext = lower_ascii(*ext);
  if (std::find(kAllowedExtensions.begin(), kAllowedExtensions.end(), lext) ==
      kAllowedExtensions.end()) {
    return fw::make_error("read_file_base64: extension '" + lext + "' is not allowed");
  }
  auto failed = [&](const std::string& why) {
    return fw::make_error("Failed to read " + path + ": " + why);
  };
  // The location test looks at what was actually opened, so a link swapped in between
  // cannot lead the read elsewhere.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return failed(std::strerror(errno));
  std::error_code ec;
  // The link in /proc names the file behind the descriptor with symbolic links resolved, so
  // "key.png" pointing into ".ssh" is judged by its target.
  fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  if (!ec && is_blocked(text::repair_utf8(opened.native()))) {
    ::close(fd);
    return fw::make_error("read_file_base64: path in blocked location");
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // The message is taken before close, which may change errno.
    std::string e = std::strerror(errno);
    ::close(fd);
    return failed(e);
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return failed(std::strerror(EISDIR));
  }
  // Opening with O_NONBLOCK returns at once even for a FIFO without a writer, so control reaches
  // this test instead of hanging in open.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return failed("not a regular file");
  }
  // Refuses by the reported size before anything is read. A file of exactly max_bytes is accepted.
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return failed("the file is larger than " + std::to_string(max_bytes) + " bytes");
  }
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string e = std::strerror(errno);
      ::close(fd);
      return failed(e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The file can grow after fstat, so the limit is applied again to the bytes actually read.
    if (data.size() > max_bytes) {
      ::close(fd);
      return failed("the file is larger than " + std::to_string(max_bytes) + " bytes");
    }
  }
  ::close(fd);
  return base64_encode(data);
}

fw::Status start_xdg_open(const std::string& argument) {
  // The argument is its own argv entry and no shell is involved, so spaces and quotes need no
  // escaping. The list must end with a null pointer.
  const gchar* argv[] = {"xdg-open", argument.c_str(), nullptr};
  GError* err = nullptr;
  // Without DO_NOT_REAP_CHILD the opener is reaped for us and nobody waits for it.
  if (!g_spawn_async(nullptr, const_cast<gchar**>(argv), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_CHILD_INHERITS_STDIN),
                     nullptr, nullptr, nullptr, &err)) {
    // GLib hands over ownership of the error, so its message is copied before the error is freed.
    std::string msg = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return fw::make_error("xdg-open spawn failed: " + msg);
  }
  return fw::ok_status();
}

fw::Status open_path(const std::string& path, const Opener& opener) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return fw::make_error("open_path: path does not exist: " + path);
  }
  if (auto s = check_openable(path, st, "open_path"); !s) return s;
  return opener(path);
}

// Opens the containing folder rather than the item, which is why executables are not refused here.
fw::Status reveal_path_in_finder(const std::string& path, const Opener& opener) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return fw::make_error("reveal_path_in_finder: path does not exist: " + path);
  }
  fs::path p(path);
  // "/a/b.pdf" gives "/a"; "/" has no part below the root and is opened itself.
  fs::path parent = p.has_relative_path() ? p.parent_path() : p;
  std::string target = parent.empty() ? path : parent.native();
  return opener(target);
}

fw::Result<json::value> read_backend_startup_error(const fw::Result<fs::path>& app_data_dir) {
  if (!app_data_dir) return fw::make_error("app_data_dir: " + app_data_dir.error());
  fs::path file = *app_data_dir / "data" / "startup_error.txt";
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // No file is the normal case and becomes null, distinct from an empty file, which becomes an
    // empty string.
    if (errno == ENOENT) return json::value(nullptr);
    return fw::make_error(std::string("read startup_error.txt: ") + std::strerror(errno));
  }
  std::string data;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string e = std::strerror(errno);
      ::close(fd);
      return fw::make_error("read startup_error.txt: " + e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // The text goes into a JSON value, and JSON strings have to be valid UTF-8.
  if (!text::valid_utf8(data)) {
    return fw::make_error("read startup_error.txt: stream did not contain valid UTF-8");
  }
  return json::value(data);
}

std::string get_backend_url() { return "http://127.0.0.1:" + std::to_string(backend_port()); }

}  // namespace halvo::shell
