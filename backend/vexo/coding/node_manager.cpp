/*
 * Finds node and npm in three places (a shipped folder, the PATH, the folder this code installs
 * into), ranks them and installs the pinned release when none of the three has a node. The first
 * query runs detection and stores its findings in the manager; later queries answer from those
 * fields until ensure_node detects again. ensure_node holds the install lock while it detects,
 * downloads and detects once more, so its success rests on what is found on disk and not on the
 * download having returned. A download goes through a fixed chain: pinned digest looked up, disk
 * space checked, archive streamed to a file, digest compared, archive unpacked beside its target
 * and renamed. Slow file and process work is offloaded, while the manager's own fields are changed
 * in the coroutines.
 */
#include "vexo/coding/node_manager.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <spdlog/spdlog.h>

#include "net/client.h"
#include "net/runtime.h"
#include "text/text.h"
#include "vexo/coding/texts.h"
#include "vexo/config/child_env.h"
#include "vexo/config/settings.h"

namespace vexo::coding {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace asio = boost::asio;

namespace {

constexpr auto kNodeVersionTimeout = std::chrono::seconds(5);
constexpr std::size_t kDownloadPiece = 65536;

struct NodeFileCloser {
  // A unique_ptr does not call its deleter on a null pointer, so a failed fopen never reaches
  // fclose. The result of fclose is dropped here, which is why download flushes and checks before
  // the handle goes.
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The error_code overload keeps an unreadable or missing path from throwing; it simply counts as
// no file.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// An absent value becomes an explicit JSON null, so the key stays in the object.
json::value opt(const std::optional<std::string>& v) {
  return v ? json::value(*v) : json::value(nullptr);
}

std::optional<std::string> path_text(const std::optional<fs::path>& p) {
  if (!p) return std::nullopt;
  return p->string();
}

// What `node --version` prints (trimmed) when it exits with 0. Blocking.
std::optional<std::string> read_version(const fs::path& node, const halvo::process::Environment& env) {
  try {
    halvo::process::Spec spec;
    spec.argv = {node.string(), "--version"};
    spec.env = env;
    // Standard error is dropped, so that warnings cannot mix with the version text.
    spec.err = halvo::process::Stream::null();
    // Bounded by the timeout, so that a program which hangs does not hold up detection for good. A
    // non-zero exit or an exception gives no version, and the caller then treats the major version
    // as unknown.
    auto r = halvo::process::run_captured(std::move(spec), kNodeVersionTimeout);
    if (r.exit_code != 0) return std::nullopt;
    return std::string(halvo::text::trim(r.output));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::uint64_t> statvfs_free_bytes(const fs::path& dir) {
  struct statvfs st{};
  if (::statvfs(dir.c_str(), &st) != 0) return std::nullopt;
  // f_bavail counts blocks open to unprivileged users, in units of f_frsize. The cast comes first
  // so that the product is formed in 64 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

// Throws for a system or machine that node_platform does not know; managed_bin catches that,
// download lets it through to ensure_node.
std::pair<std::string, std::string> this_platform() {
  struct utsname u{};
  ::uname(&u);
  return node_platform(u.sysname, u.machine);
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, hence the step through unsigned char.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A fresh folder beside the installation, so that the rename into place stays on one file
// system.
fs::path make_unpack_dir(const fs::path& parent) {
  // mkdtemp overwrites the X characters in place, so the template has to be a writable string;
  // afterwards it holds the real name.
  std::string tmpl = (parent / ".unpack-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  return tmpl;
}

}  // namespace

// Keys are full archive names, version included. After a change of NODE_VERSION the lookup in
// download finds nothing until the new names and digests are entered here, and the installation is
// refused.
const std::map<std::string, std::string, std::less<>>& node_checksums() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"node-v22.14.0-darwin-arm64.tar.gz", "e9404633bc02a5162c5c573b1e2490f5fb44648345d64a958b17e325729a5e42"},
      {"node-v22.14.0-darwin-x64.tar.gz", "6698587713ab565a94a360e091df9f6d91c8fadda6d00f0cf6526e9b40bed250"},
      {"node-v22.14.0-linux-arm64.tar.gz", "8cf30ff7250f9463b53c18f89c6c606dfda70378215b2c905d0a9a8b08bd45e0"},
      {"node-v22.14.0-linux-x64.tar.gz", "9d942932535988091034dc94cc5f42b6dc8784d6366df3a36c4c9ccb3996f0c2"},
      {"node-v22.14.0-win-x64.zip", "55b639295920b219bb2acbcfa00f90393a2789095b7323f79475c9f34795f217"},
  };
  return table;
}

json::object NodeInfo::to_json() const {
  return {{"status", status},
          {"version", opt(version)},
          {"node_path", opt(node_path)},
          {"npm_path", opt(npm_path)},
          {"source", opt(source)}};
}

// Both names are compared in lower case and mapped independently: ("Darwin", "AMD64") gives
// ("darwin", "x64"). The results become part of the archive and folder names, so they must keep
// the release's spelling.
std::pair<std::string, std::string> node_platform(std::string_view sysname, std::string_view machine) {
  const std::string sys = lower(sysname);
  const std::string mach = lower(machine);
  std::string os;
  if (sys == "darwin") {
    os = "darwin";
  } else if (sys == "linux") {
    os = "linux";
  } else {
    throw std::runtime_error("Unsupported OS: " + sys);
  }
  std::string arch;
  if (mach == "arm64" || mach == "aarch64") {
    arch = "arm64";
  } else if (mach == "x86_64" || mach == "amd64") {
    arch = "x64";
  } else {
    throw std::runtime_error("Unsupported architecture: " + mach);
  }
  return {os, arch};
}

std::optional<int> node_major_version(std::string_view version) {
  std::string_view v = halvo::text::trim(version);
  while (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  // Without a dot, find gives npos and substr keeps the whole text, so "v18" works like
  // "v18.19.0".
  v = v.substr(0, v.find('.'));
  // Nine digits at most: 999999999 still fits an int, so the loop below cannot overflow. A text
  // such as "v" or ".1" is empty by now and gives nothing.
  if (v.empty() || v.size() > 9) return std::nullopt;
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    // For "v22.14.0" the text left is "22", and n goes 0, 2, 22.
    n = n * 10 + (c - '0');
  }
  return n;
}

// Fills in the two function hooks that have no default in NodeHooks; both are called without a
// check for emptiness, so a replacement must be callable.
NodeManager::NodeManager(fs::path managed_dir) : managed_dir_(std::move(managed_dir)) {
  hooks_.free_bytes = statvfs_free_bytes;
  hooks_.environment = [] { return config::child_environment(); };
}

halvo::process::Environment NodeManager::base_environment() const { return hooks_.environment(); }

// Builds the same folder name as download does, and the two must stay equal or a finished
// installation is not found. On an unsupported platform the path is empty, which callers test
// before use.
fs::path NodeManager::managed_bin() const {
  try {
    const auto [os, arch] = this_platform();
    return managed_dir_ / ("node-" + std::string(NODE_VERSION) + "-" + os + "-" + arch) / "bin";
  } catch (const std::exception&) {
    return {};
  }
}

asio::awaitable<void> NodeManager::detect() {
  const auto env = base_environment();
  // Shipped with the program.
  if (const auto res = env.get("HALVO_PHONE_RESOURCE_DIR"); res && !res->empty()) {
    const fs::path bin = fs::path(*res) / "node" / "bin";
    if (is_dir(fs::path(*res) / "node") && is_file(bin / "node") && is_file(bin / "npm")) {
      // Taken only as a pair: a shipped node without its npm is passed over.
      resource_ = {bin / "node", bin / "npm"};
    }
  }
  // On the PATH.
  const std::string path = env.get("PATH").value_or("");
  // Cleared before the search, so that a node taken off the PATH since the last detection is
  // forgotten, along with its major version.
  system_ = {};
  system_major_.reset();
  if (auto node = halvo::process::find_program("node", path)) system_.node = *node;
  if (auto npm = halvo::process::find_program("npm", path)) system_.npm = *npm;
  if (system_.node) {
    const fs::path node = *system_.node;
    // The lambda borrows node and env from this coroutine's frame, which stays alive because the
    // call is awaited on the spot.
    const auto version = co_await net::offload([&node, &env] { return read_version(node, env); });
    // An unreadable version leaves system_major_ empty: such a node is still known, but it cannot
    // be preferred.
    if (version) system_major_ = node_major_version(*version);
  }
  // Ours.
  if (const fs::path bin = managed_bin();
      !bin.empty() && is_dir(managed_dir_) && is_file(bin / "node") && is_file(bin / "npm")) {
    // Needs both programs too, so a managed folder with only one of them does not count as an
    // installation.
    managed_ = {bin / "node", bin / "npm"};
  }
  // Set last, since detect_once takes it to mean that the fields above are filled.
  detected_ = true;
}

asio::awaitable<void> NodeManager::detect_once() {
  if (!detected_) co_await detect();
}

// The major version must be known and at least kMinSystemMajor: v20.1.0 passes, v18.19.0 and an
// unreadable version do not.
bool NodeManager::system_preferred() const {
  return system_.node && system_major_ && *system_major_ >= kMinSystemMajor;
}

bool NodeManager::available() const { return resource_.node || system_.node || managed_.node; }

// The first installation with a node decides for both programs, so node and npm are not mixed from
// two places. If that one has no npm, which can happen on the PATH, the npm result is empty. With
// system v18 and a managed v22 the order is resource, managed, system, and the managed one is
// picked.
std::optional<fs::path> NodeManager::preferred(bool npm) const {
  auto pick = [npm](const Found& f) { return npm ? f.npm : f.node; };
  const Found* order[3];
  if (system_preferred()) {
    order[0] = &system_, order[1] = &resource_, order[2] = &managed_;
  } else {
    order[0] = &resource_, order[1] = &managed_, order[2] = &system_;
  }
  for (const Found* f : order) {
    if (f->node) return pick(*f);
  }
  return std::nullopt;
}

asio::awaitable<bool> NodeManager::is_available() {
  co_await detect_once();
  co_return available();
}

asio::awaitable<std::optional<std::string>> NodeManager::get_node_path() {
  co_await detect_once();
  co_return path_text(preferred(false));
}

asio::awaitable<std::optional<std::string>> NodeManager::get_npm_path() {
  co_await detect_once();
  co_return path_text(preferred(true));
}

asio::awaitable<halvo::process::Environment> NodeManager::get_env() {
  co_await detect_once();
  auto env = base_environment();
  if (system_preferred()) co_return env;
  fs::path front;
  // The folder is looked at again because detection may be long past. If neither folder exists, as
  // with an old system node alone, the environment is returned unchanged.
  if (resource_.node && is_dir(resource_.node->parent_path())) {
    front = resource_.node->parent_path();
  } else if (const fs::path bin = managed_bin(); !bin.empty() && is_dir(bin)) {
    front = bin;
  }
  if (!front.empty()) {
    const std::string path = env.get("PATH").value_or("");
    // With an empty PATH no colon is added: an empty entry in PATH means the current directory.
    env.set("PATH", path.empty() ? front.string() : front.string() + ":" + path);
  }
  co_return env;
}

asio::awaitable<NodeInfo> NodeManager::get_info() {
  co_await detect_once();
  NodeInfo info;
  // These branches follow the same order as preferred(), so that the status names the installation
  // whose paths are reported below. The system appears twice: first when it is preferred, last
  // when it is all there is.
  if (system_preferred()) {
    info.status = "system";
  } else if (resource_.node) {
    info.status = "bundled";
  } else if (managed_.node) {
    info.status = "managed";
  } else if (system_.node) {
    info.status = "system";
  } else {
    info.status = "not_found";
    co_return info;
  }
  info.source = info.status;
  info.node_path = path_text(preferred(false));
  info.npm_path = path_text(preferred(true));
  if (info.node_path) {
    const fs::path node = *info.node_path;
    const auto env = base_environment();
    // The version is read anew on each call by running the chosen program; it stays empty when
    // that fails, without changing the status.
    info.version = co_await net::offload([&node, &env] { return read_version(node, env); });
  }
  co_return info;
}

asio::awaitable<NodeInfo> NodeManager::ensure_node() {
  // Callers that overlap queue here. The second one detects after the first has finished, finds
  // the new installation and downloads nothing.
  auto guard = co_await utils::scoped_lock(install_lock_);
  co_await detect();
  if (available()) co_return co_await get_info();
  std::string failure;
  try {
    co_await download();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    spdlog::error("Failed to install Node.js: {}", failure);
    NodeInfo info;
    info.status = "error";
    info.error = failure;
    co_return info;
  }
  // The download also returns normally when the archive lacked the expected top folder, so only a
  // new detection tells whether there is a node to use.
  co_await detect();
  if (available()) {
    NodeInfo info = co_await get_info();
    spdlog::info("Node.js installed: {} at {}", info.version.value_or(""), info.node_path.value_or(""));
    co_return info;
  }
  NodeInfo info;
  info.status = "error";
  info.error = std::string(texts::kNodeNotFoundAfterInstall);
  co_return info;
}

asio::awaitable<void> NodeManager::download() {
  const auto [os, arch] = this_platform();
  const std::string folder = "node-" + std::string(NODE_VERSION) + "-" + os + "-" + arch;
  const std::string archive = folder + ".tar.gz";
  // Looked up before anything touches the disk or the network. The iterator is used again after
  // the download, so the table must not lose this entry meanwhile.
  const auto sum = hooks_.checksums.find(archive);
  // Code from the network is run only when it is the release we pinned.
  if (sum == hooks_.checksums.end())
    throw std::runtime_error("Download failed: no pinned checksum for " + archive);
  std::string base = config::settings().NODE_DIST_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + "/" + std::string(NODE_VERSION) + "/" + archive;

  // Comes before the space check, because statvfs needs an existing path.
  fs::create_directories(managed_dir_);
  const auto free = hooks_.free_bytes(managed_dir_);
  // Rounded down to whole megabytes: 209715199 bytes count as 199 and are refused, 209715200 as
  // 200 and pass. When the free space cannot be read the download goes ahead.
  const std::uint64_t free_mb = free ? *free / 1048576 : 0;
  if (free && free_mb < MINIMUM_DISK_SPACE_MB) {
    throw std::runtime_error("Insufficient disk space: " + std::to_string(free_mb) + "MB free, need " +
                             std::to_string(MINIMUM_DISK_SPACE_MB) + "MB");
  }

  spdlog::info("Downloading Node.js {} from {}", NODE_VERSION, url);
  const fs::path file = managed_dir_ / archive;
  std::string error;
  {
    // The inner block closes the file before it is removed or hashed below.
    std::unique_ptr<std::FILE, NodeFileCloser> out(std::fopen(file.c_str(), "wb"));
    try {
      // Thrown inside the try, so that this failure too gets the "Download failed: " prefix.
      if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + file.string());
      net::ClientRequest req;
      req.url = url;
      req.timeout = hooks_.download_timeout;
      req.max_redirects = 10;
      bool write_failed = false;
      auto res = co_await net::http_client().fetch_stream(
          req,
          [&](std::string_view piece) -> net::awaitable<bool> {
            // Writes at most kDownloadPiece bytes at a time: a piece of 150000 bytes goes out as
            // 65536, 65536 and 18928.
            for (std::size_t at = 0; at < piece.size(); at += kDownloadPiece) {
              const auto part = piece.substr(at, kDownloadPiece);
              if (std::fwrite(part.data(), 1, part.size(), out.get()) != part.size()) {
                // Kept in a flag because the response status can be a success even though the disk
                // write failed.
                write_failed = true;
                co_return false;
              }
            }
            co_return true;
          },
          hooks_.download_timeout);
      if (!res.ok()) {
        throw std::runtime_error("HTTP " + std::to_string(res.status) + (res.reason.empty() ? "" : " " + res.reason));
      }
      // Flushing pushes out what stdio still buffers, so a disk that fills up at the very end is
      // noticed here.
      if (write_failed || std::fflush(out.get()) != 0) throw std::runtime_error("cannot write " + file.string());
    } catch (const std::exception& e) {
      error = e.what();
    }
  }
  std::error_code ec;
  if (!error.empty()) {
    fs::remove(file, ec);
    throw std::runtime_error("Download failed: " + error);
  }

  try {
    // Hashes the file as it lies on disk, so what was written is checked and not only what was
    // received.
    const std::string got = co_await net::offload([&file] { return file_sha256(file); });
    if (got != sum->second) {
      throw std::runtime_error("Checksum mismatch: expected " + sum->second.substr(0, 16) + "..., got " +
                               got.substr(0, 16) + "...");
    }
    spdlog::info("{}", texts::kNodeChecksumVerified);
    spdlog::info("Extracting {}", archive);
    const fs::path target = managed_dir_ / folder;
    // Copies held by this coroutine, so that the pool thread does not read the manager's fields.
    const fs::path managed = managed_dir_;
    const UnpackLimits limits = hooks_.limits;
    co_await net::offload([&] {
      // Unpacked whole beside the target and renamed into place, so that a refused member or
      // a crash never leaves a half installation that detection would take.
      const fs::path tmp = make_unpack_dir(managed);
      try {
        unpack_tar(file, tmp, limits);
        std::error_code e;
        if (is_dir(tmp / folder)) {
          // The old folder has to go first, since a rename onto a directory that is not empty
          // fails.
          fs::remove_all(target, e);
          fs::rename(tmp / folder, target);
          for (const char* name : {"node", "npm", "npx"}) {
            const fs::path p = target / "bin" / name;
            if (fs::exists(p, e)) {
              // Adds execute bits and leaves the others: 0644 becomes 0755. For a link such as
              // npm, the change applies to the file it points to.
              fs::permissions(p, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                              fs::perm_options::add, e);
            }
          }
        }
        fs::remove_all(tmp, e);
      } catch (...) {
        std::error_code e;
        // Uses an error_code so that trouble in the clean-up cannot replace the exception being
        // passed on.
        fs::remove_all(tmp, e);
        throw;
      }
    });
  } catch (const std::exception& e) {
    error = e.what();
  }
  // The archive is dropped after success and failure alike; the saved error is thrown only
  // afterwards.
  fs::remove(file, ec);
  if (!error.empty()) throw std::runtime_error(error);
  spdlog::info("Node.js {} extracted to {}", NODE_VERSION, managed_dir_.string());
}

namespace {
// One slot shared by the two functions below, so that a reset replaces the very manager that
// get_node_manager hands out.
std::unique_ptr<NodeManager>& node_manager_slot() {
  static std::unique_ptr<NodeManager> m;
  return m;
}
}  // namespace

NodeManager& get_node_manager() {
  auto& m = node_manager_slot();
  // DATA_DIR is read only at this moment; a later change of the setting has no effect until the
  // manager is reset.
  if (!m) m = std::make_unique<NodeManager>(config::settings().DATA_DIR / "node");
  return *m;
}

NodeManager& reset_node_manager() {
  // Destroys the old manager, so references obtained earlier must not be used after this call.
  node_manager_slot().reset();
  return get_node_manager();
}

}  // namespace vexo::coding
