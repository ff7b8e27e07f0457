/*
 * Turns the command line of an MCP server into one that can run on this machine, finding or
 * fetching the launcher it names. _resolve_command handles npx, uvx and pipx when they are not on
 * the child's PATH: npx is looked for beside a configured node, and the other two become uv's
 * `tool run`. If no uv is installed, ensure_uv falls back to download_uv, which fetches a pinned
 * release, compares its SHA-256 and only then unpacks it into the runtimes directory. Later calls
 * reuse that binary. The hooks can replace the environment, directory, platform and checksums, and
 * are consulted on each use.
 */
#include "vexo/mcp/runtimes.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <spdlog/spdlog.h>

#include "net/client.h"
#include "net/runtime.h"
#include "net/url.h"
#include "text/text.h"
#include "vexo/automation/env_settings.h"
#include "vexo/config/child_env.h"
#include "vexo/utils/archive_library.h"
#include "vexo/utils/async_mutex.h"

namespace vexo::mcp {

namespace fs = std::filesystem;

// Keyed by the names uv_asset builds. A change of UV_VERSION needs new digests here, since the
// asset names carry no version and an old digest would reject the new archive.
const std::map<std::string, std::string, std::less<>>& uv_checksums() {
  static const std::map<std::string, std::string, std::less<>> sums = {
      {"uv-x86_64-unknown-linux-gnu.tar.gz", "cfaab1b5166a6439ff66f020333d3a12bbdf622deee3b510718283e8f06c9de7"},
      {"uv-aarch64-unknown-linux-gnu.tar.gz", "2872fdf4785666575d129ba90590c44e6508e22584735f3e7e8a30d773dfc3db"},
      {"uv-aarch64-apple-darwin.tar.gz", "8edc0bea8a9e35409f970b352036326393e79a6039577d8cc9ef63872c178a99"},
      {"uv-x86_64-apple-darwin.tar.gz", "7d30b59d54900c97c492f3c07ff21cc3387a9e5bd8ca6db2d502462eaaeefd68"},
  };
  return sums;
}

RuntimeHooks& runtime_hooks() {
  static RuntimeHooks hooks;
  return hooks;
}

namespace {

halvo::process::Environment environment() {
  auto& h = runtime_hooks();
  return h.environment ? h.environment() : config::child_environment();
}

// Searches the PATH of the given environment, the one meant for child processes, which may differ
// from this process's own.
std::optional<std::string> on_path(std::string_view program, const halvo::process::Environment& env) {
  if (auto p = halvo::process::find_program(program, env.get("PATH").value_or(""))) return p->string();
  return std::nullopt;
}

std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("cannot compute SHA-256");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high half first: 0xAF becomes kHex[10] and kHex[15], "af". SHA-256
  // has 32 bytes, so the result is 64 lower-case characters, the form used in uv_checksums.
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Accepts relative paths without a ".." component. Whole components are compared, so "a/../uv" is
// refused while "a..b/uv" passes.
bool safe_member_path(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  for (std::size_t start = 0; start <= p.size();) {
    const auto slash = p.find('/', start);
    const auto part = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// Writes the current member to a temporary file in `dest` and renames it into place, so `name`
// never refers to a half-written file. `name` must be a bare file name, as it becomes part of the
// temporary name.
void write_member(const utils::LibArchive& la, archive* a, const fs::path& dest, const std::string& name) {
  std::string tmpl = (dest / ("." + name + ".partial-XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write in " + dest.string());
  bool ok = true;
  const void* block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int r = la.read_data_block(a, &block, &size, &offset);
    if (r == ARCHIVE_EOF) break;
    // libarchive returns each block with its offset in the file, and a sparse member may leave
    // gaps between blocks, so the position is set every time.
    if (r != ARCHIVE_OK || ::lseek(fd, offset, SEEK_SET) < 0) {
      ok = false;
      break;
    }
    const char* p = static_cast<const char*>(block);
    // write() may take only part of a block, so the loop goes on from what was accepted and
    // repeats a call interrupted by a signal.
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = ::write(fd, p + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (!ok) break;
  }
  // mkstemp creates the file with mode 0600, so the execute bit has to be added. Mode and data are
  // settled before the rename makes the file visible under its final name.
  ok = ok && ::fchmod(fd, 0744) == 0 && ::fsync(fd) == 0;
  ::close(fd);
  std::error_code ec;
  if (ok) fs::rename(tmpl, dest / name, ec);
  if (!ok || ec) {
    fs::remove(tmpl, ec);
    const char* why = la.error_string(a);
    throw std::runtime_error("cannot write " + name + ": " + (why ? why : "write failed"));
  }
}

utils::AsyncMutex& download_lock() {
  static utils::AsyncMutex m;
  return m;
}

}  // namespace

// Ignores case in both arguments: "Darwin" with "arm64" gives uv-aarch64-apple-darwin.tar.gz.
// macOS calls the architecture arm64 and Linux aarch64, hence the different tests; other machine
// names get the x86_64 build.
std::string uv_asset(std::string_view system, std::string_view machine) {
  const std::string sys = halvo::text::ascii_lower(system);
  const std::string mach = halvo::text::ascii_lower(machine);
  if (sys == "darwin") {
    return "uv-" + std::string(mach == "arm64" ? "aarch64" : "x86_64") + "-apple-darwin.tar.gz";
  }
  if (sys == "linux") {
    return "uv-" + std::string(mach == "aarch64" ? "aarch64" : "x86_64") + "-unknown-linux-gnu.tar.gz";
  }
  if (sys == "windows") return "uv-x86_64-pc-windows-msvc.zip";
  throw std::runtime_error("Unsupported platform: " + sys + " " + mach);
}

fs::path runtimes_dir() {
  // Worked out once per process, so later changes to the environment have no effect, while the
  // hook below is read on every call.
  static const fs::path decided = [] {
    const auto env = environment();
    if (auto data = env.get("HALVO_PHONE_DATA_PATH"); data && !data->empty()) return fs::path(*data) / "runtimes";
    return fs::path(env.get("HOME").value_or(".")) / ".vexo" / "runtimes";
  }();
  const fs::path dir = runtime_hooks().runtimes_dir.value_or(decided);
  // A failure to create the directory is not reported here; it shows when something is written
  // into it.
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

// Writes the regular files whose last path component is in `names` straight into `dest`, dropping
// their directories: "d/uv" becomes dest/uv. Should two members share a name, the later replaces
// the earlier and the result lists it twice.
std::vector<std::string> unpack_named_members(std::string_view data, const fs::path& dest,
                                              const std::vector<std::string>& names) {
  const utils::LibArchive& la = utils::libarchive();
  utils::ArchiveHandle a(la.read_new(), la.read_free);
  la.read_support_filter_gzip(a.get());
  la.read_support_format_tar(a.get());
  if (la.read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    throw std::runtime_error(std::string("cannot read the archive: ") + la.error_string(a.get()));
  }
  std::vector<std::string> written;
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = la.read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN means the header is still usable, so only worse results end the unpacking.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      throw std::runtime_error(std::string("cannot read the archive: ") + la.error_string(a.get()));
    }
    const char* raw = la.entry_pathname(entry);
    const std::string path = raw ? raw : "";
    const std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    const bool wanted = std::find(names.begin(), names.end(), base) != names.end();
    // Links are passed over even under a wanted name: a symbolic link is not a regular file, and a
    // hard link refers to another member's data.
    if (!wanted || la.entry_filetype(entry) != AE_IFREG || la.entry_hardlink(entry) ||
        !safe_member_path(path)) {
      if (wanted) spdlog::debug("uv archive: member {} skipped", path);
      continue;
    }
    write_member(la, a.get(), dest, base);
    written.push_back(base);
  }
  return written;
}

boost::asio::awaitable<fs::path> download_uv() {
  // Held through the whole download, so of two servers starting together the second waits, then
  // finds the binary at the check below and downloads nothing.
  auto guard = co_await utils::scoped_lock(download_lock());
  auto& hooks = runtime_hooks();
  const fs::path target = runtimes_dir() / "uv";
  std::pair<std::string, std::string> platform;
  if (hooks.platform) {
    platform = *hooks.platform;
  } else {
    struct utsname u {};
    ::uname(&u);
    platform = {u.sysname, u.machine};
  }
  const bool windows = halvo::text::ascii_lower(platform.first) == "windows";
  const fs::path exe = target / (windows ? "uv.exe" : "uv");
  std::error_code ec;
  fs::create_directories(target, ec);
  if (fs::is_regular_file(exe, ec)) co_return exe;

  const std::string asset = uv_asset(platform.first, platform.second);
  const auto sum = hooks.checksums.find(asset);
  if (sum == hooks.checksums.end()) throw std::runtime_error("no pinned SHA-256 for " + asset);
  const std::string base = automation::env_setting("UV_DOWNLOAD_URL", "https://github.com");
  const std::string url =
      net::join_url(base, "/astral-sh/uv/releases/download/" + std::string(UV_VERSION) + "/" + asset);
  spdlog::info("Downloading uv {} from {}", UV_VERSION, url);

  std::string body;
  net::ClientRequest req;
  req.url = url;
  req.timeout = hooks.network_wait;
  req.max_redirects = 10;
  bool too_big = false;
  auto res = co_await net::http_client().fetch_stream(
      std::move(req),
      [&body, &too_big](std::string_view piece) -> net::awaitable<bool> {
        // Checked before appending, so `body` never exceeds the limit. Returning false ends the
        // transfer, and the flag lets the code below tell this from a complete body.
        if (body.size() + piece.size() > kMaxUvArchiveBytes) {
          too_big = true;
          co_return false;
        }
        body.append(piece);
        co_return true;
      },
      hooks.network_wait);
  if (!res.ok()) throw std::runtime_error("HTTP " + std::to_string(res.status));
  if (too_big) throw std::runtime_error("archive larger than 64 MiB");

  const std::string expected = sum->second;
  const std::vector<std::string> names = {"uv", "uvx"};
  // Hashing and unpacking run off the loop thread. The lambda may capture by reference because
  // this coroutine stays suspended, with its locals alive, until the work ends. The digest is
  // compared first, so a mismatch leaves nothing unpacked.
  co_await net::offload([&] {
    const std::string got = sha256_hex(body);
    // The digest leaves OpenSSL's state for the pool thread behind, which would outlive every use.
    OPENSSL_thread_stop();
    if (got != expected) throw std::runtime_error("SHA-256 mismatch for " + asset);
    unpack_named_members(body, target, names);
  });
  // Unpacking does not fail when a wanted name is absent from the archive, so that case is caught
  // here.
  if (!fs::is_regular_file(exe, ec)) throw std::runtime_error("Failed to extract uv binary");
  spdlog::info("uv installed to {}", exe.string());
  co_return exe;
}

// Returns the words to put before a tool's name, trying the cheapest source first: uvx on the
// PATH, uv on the PATH, the configured uv, then a download. `uvx` is short for `uv tool run`, so
// the forms are interchangeable. A failed download is logged and gives nothing.
boost::asio::awaitable<std::optional<std::vector<std::string>>> ensure_uv() {
  using Prefix = std::vector<std::string>;
  const auto env = environment();
  if (auto uvx = on_path("uvx", env)) co_return Prefix{*uvx};
  if (auto uv = on_path("uv", env)) co_return Prefix{*uv, "tool", "run"};
  if (auto named = env.get("HALVO_PHONE_UV_PATH"); named && !named->empty()) {
    std::error_code ec;
    if (fs::is_regular_file(*named, ec)) co_return Prefix{*named, "tool", "run"};
  }
  std::string failure;
  try {
    const fs::path uv = co_await download_uv();
    co_return Prefix{uv.string(), "tool", "run"};
  } catch (const std::exception& e) {
    failure = e.what();
  }
  spdlog::warn("Failed to download uv: {}", failure);
  co_return std::nullopt;
}

std::optional<std::string> ensure_npx() {
  const auto env = environment();
  if (auto npx = on_path("npx", env)) return npx;
  if (auto node = env.get("HALVO_PHONE_NODE_PATH"); node && !node->empty()) {
    // npx is installed beside node, so /opt/node/bin/node leads to /opt/node/bin/npx.
    const fs::path npx = fs::path(*node).parent_path() / "npx";
    std::error_code ec;
    if (fs::exists(npx, ec)) return npx.string();
  }
  return std::nullopt;
}

// Returns the words unchanged when the launcher is on the PATH, is not one of the three handled,
// or has no replacement; starting the process then reports the problem.
boost::asio::awaitable<std::vector<std::string>> _resolve_command(std::vector<std::string> words) {
  if (words.empty()) co_return words;
  const auto env = environment();
  const std::string& first = words.front();
  if (first == "npx" && !on_path("npx", env)) {
    if (auto npx = ensure_npx()) words.front() = *npx;
    co_return words;
  }
  if ((first == "pipx" && !on_path("pipx", env)) || (first == "uvx" && !on_path("uvx", env))) {
    auto prefix = co_await ensure_uv();
    if (!prefix) co_return words;
    // Counts the leading words that the prefix replaces. {"pipx", "run", "black"} drops two and
    // {"uvx", "black"} drops one; with uv as the launcher both end as {uv, "tool", "run",
    // "black"}.
    std::size_t skip = 1;
    if (first == "pipx" && words.size() > 1 && words[1] == "run") skip = 2;
    std::vector<std::string> out = std::move(*prefix);
    out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(skip), words.end());
    co_return out;
  }
  co_return words;
}

}  // namespace vexo::mcp
