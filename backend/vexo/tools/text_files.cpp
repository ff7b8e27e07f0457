/*
 * Reads and writes text files for the tools and remembers, for each file, a content hash and the
 * modification time at its last recorded read. Reading turns the file's bytes into UTF-8 with
 * plain line feeds; encode_text turns UTF-8 back into the file's encoding, and the two writers
 * store bytes as they are given. The records live in one process-wide state keyed by resolved
 * path, which nothing here locks. Neither reading nor writing updates them: callers do so with
 * record_read and remember_hash, and assert_not_stale can only notice a change after a
 * record_read.
 */
#include "vexo/tools/text_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <system_error>

#include "vexo/security/sandbox.h"
#include "vexo/utils/files.h"
#include "vexo/utils/utf8.h"

namespace vexo::tools {

namespace fs = std::filesystem;

namespace {

enum class Encoding { Utf8, Ascii, Latin1 };

// Drops hyphens, underscores and blanks and lowers ASCII letters before comparing, so "ISO-8859-1"
// becomes "iso88591" and selects Latin1. An empty name means UTF-8; an unknown one throws
// std::invalid_argument.
Encoding encoding_of(std::string_view name) {
  std::string n;
  for (const char c : name) {
    if (c == '-' || c == '_' || c == ' ') continue;
    n += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  if (n.empty() || n == "utf8") return Encoding::Utf8;
  if (n == "ascii" || n == "usascii") return Encoding::Ascii;
  if (n == "latin1" || n == "iso88591" || n == "l1") return Encoding::Latin1;
  throw std::invalid_argument("unknown encoding: " + std::string(name));
}

std::string byte_hex(unsigned char b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", b);
  return buf;
}

// Checks strict UTF-8; throws DecodeError naming the first bad byte.
void check_utf8(std::string_view s) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = b(i);
    std::size_t n = 0;
    // These bounds hold for the second byte only; later ones may be anything from 0x80 to 0xBF.
    // The narrower ranges below refuse overlong forms (after E0 and F0), surrogates (after ED) and
    // code points above U+10FFFF (after F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) n = 1;
    else if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    const auto at = [i] { return " in position " + std::to_string(i); };
    // n is still 0 for a stray continuation byte, for C0 and C1, which could only start overlong
    // forms, and for F5 and above.
    if (n == 0) throw DecodeError("'utf-8' codec can't decode byte " + byte_hex(c) + at() + ": invalid start byte");
    for (std::size_t k = 1; k < n; ++k) {
      // The message names the start byte, not the place where the data ends: for 'a' E2 82 it
      // reports 0xe2 in position 1.
      if (i + k >= s.size()) {
        throw DecodeError("'utf-8' codec can't decode byte " + byte_hex(c) + at() + ": unexpected end of data");
      }
      const unsigned char d = b(i + k);
      if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) {
        throw DecodeError("'utf-8' codec can't decode byte " + byte_hex(c) + at() + ": invalid continuation byte");
      }
    }
    i += n;
  }
}

// Turns CR LF and a lone CR into one LF each: "a\r\nb\rc" becomes "a\nb\nc".
std::string translate_line_ends(std::string_view s) {
  if (s.find('\r') == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The two maps are independent: remembering a hash does not count as a read, and recording a read
// sets no hash.
struct FileTimes {
  std::map<fs::path, std::string> hashes;
  std::map<fs::path, double> read_times;
};

FileTimes& state() {
  static FileTimes s;
  return s;
}

// Resolves links so that a file reached by several paths has one record. The path may end in parts
// that do not exist yet; if resolving fails, the path serves as given.
fs::path real(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p : r;
}

// The modification time in seconds, or a negative number when the file cannot be examined.
double mtime_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

}  // namespace

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// The encoding is checked first, so an unknown name fails before the file is opened.
std::string read_text(const fs::path& path, std::string_view encoding) {
  const Encoding enc = encoding_of(encoding);
  const security::UniqueFd file = security::open_regular(path, O_RDONLY);
  const int fd = file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_errno(path.string());
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxReadBytes) {
    throw FileTooLarge("File too large (" + one_decimal(static_cast<double>(st.st_size) / 1048576.0) +
                       " MB). Max is 50MB.");
  }
  std::string bytes;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(path.string());
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    // Checked again while reading, because a file can grow after fstat or report a size smaller
    // than what it delivers.
    if (bytes.size() > kMaxReadBytes) throw FileTooLarge("File too large. Max is 50MB.");
  }
  std::string text;
  switch (enc) {
    case Encoding::Utf8:
      check_utf8(bytes);
      text = std::move(bytes);
      break;
    case Encoding::Ascii:
      // Pure ASCII is already valid UTF-8, so once checked the bytes are kept unchanged.
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (static_cast<unsigned char>(bytes[i]) >= 0x80) {
          throw DecodeError("'ascii' codec can't decode byte " +
                            byte_hex(static_cast<unsigned char>(bytes[i])) + " in position " +
                            std::to_string(i) + ": ordinal not in range(128)");
        }
      }
      text = std::move(bytes);
      break;
    case Encoding::Latin1:
      for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80) {
          text += c;
        } else {
          // Latin-1 bytes equal their code points, so the upper half becomes two UTF-8 bytes: 0xE9
          // gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
          text += static_cast<char>(0xC0 | (u >> 6));
          text += static_cast<char>(0x80 | (u & 0x3F));
        }
      }
      break;
  }
  return translate_line_ends(text);
}

// UTF-8 text is returned without a check. Otherwise a character beyond the encoding throws
// DecodeError with its position in characters, not bytes: "aé" as ASCII fails at position 1. Line
// feeds stay as they are, so CR LF ends lost in read_text do not come back.
std::string encode_text(std::string_view text, std::string_view encoding) {
  const Encoding enc = encoding_of(encoding);
  if (enc == Encoding::Utf8) return std::string(text);
  std::string out;
  const std::u32string cps = utils::utf8_decode(text);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    const char32_t limit = enc == Encoding::Ascii ? 0x80 : 0x100;
    if (c >= limit) {
      throw DecodeError(std::string(enc == Encoding::Ascii ? "'ascii'" : "'latin-1'") +
                        " codec can't encode character in position " + std::to_string(i));
    }
    out += static_cast<char>(c);
  }
  return out;
}

void write_replacing(const fs::path& path, std::string_view bytes) {
  const security::OpenedParent parent = security::open_parent_no_follow(path, true);
  mode_t mode = utils::new_file_mode();
  struct stat st {};
  // Without following links, a link at the final name is seen as a link and refused as not
  // regular. An existing file passes its permission bits on to its replacement; only a missing one
  // gets the default mode.
  if (::fstatat(parent.dir.get(), parent.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) throw std::system_error(EISDIR, std::generic_category(), path.string());
    if (!S_ISREG(st.st_mode)) throw security::NotRegularFile(path);
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    throw_errno(path.string());
  }
  // Works through the opened folder and not the path, so the file lands in the folder just
  // examined even if the path is changed meanwhile.
  utils::replace_in_folder(parent.dir.get(), parent.name, bytes, mode, path);
}

void write_appending(const fs::path& path, std::string_view bytes) {
  security::UniqueFd fd = security::open_regular(path, O_WRONLY | O_CREAT | O_APPEND, 0666, true);
  utils::write_all(fd.get(), bytes, path.string());
  // Closed by hand because close can report a late write error, which a destructor would lose. The
  // release first keeps fd from closing the descriptor a second time.
  if (::close(fd.release()) != 0) throw_errno(path.string());
}

// The returned views point into s, which must outlive them. Breaks are left out and a final one
// adds no empty line: "a\n\nb\n" gives "a", "" and "b", and empty text gives nothing.
std::vector<std::string_view> text_lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t brk = 0;  // bytes of the line break at i
    if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e)) {
      brk = 1;
    } else if (c == '\r') {
      brk = i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
      // C2 85 is U+0085, and E2 80 A8 and E2 80 A9 are U+2028 and U+2029. These count as breaks
      // here although read_text leaves them alone.
      brk = 2;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      brk = 3;
    }
    if (brk == 0) {
      ++i;
      continue;
    }
    out.push_back(s.substr(start, i - start));
    i += brk;
    start = i;
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

// Keeps the first four bytes of the SHA-256 as eight hex digits, the high half of each byte first.
std::string short_hash(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Empty when no hash was remembered. It uses find because indexing the map would add an entry.
std::string known_hash(const fs::path& path) {
  const auto& h = state().hashes;
  const auto it = h.find(real(path));
  return it == h.end() ? std::string() : it->second;
}

void remember_hash(const fs::path& path, std::string hash) {
  state().hashes[real(path)] = std::move(hash);
}

// If the file cannot be examined, an earlier record stays as it was.
void record_read(const fs::path& path) {
  const fs::path r = real(path);
  const double t = mtime_of(r);
  if (t >= 0) state().read_times[r] = t;
}

// The first value is true when editing may go on. That includes a file with no recorded read, one
// that cannot be examined and one whose time went backwards. A tool's own write also raises the
// time, so it needs a record_read afterwards or the next check reports it.
std::pair<bool, std::string> assert_not_stale(const fs::path& path) {
  const fs::path r = real(path);
  auto& times = state().read_times;
  const auto it = times.find(r);
  if (it == times.end()) return {true, ""};
  const double now = mtime_of(r);
  if (now < 0 || now <= it->second) return {true, ""};
  const double recorded = it->second;
  // Storing the new time makes the warning come once per change: with 100.0 recorded and 105.5
  // found, this call returns false and the next returns true unless the file changes again.
  it->second = now;
  return {false, "File has been modified externally since last read (mtime " + one_decimal(recorded) +
                     " \xE2\x86\x92 " + one_decimal(now) +
                     "). Please re-read the file with `read_file` before editing."};
}

}  // namespace vexo::tools
