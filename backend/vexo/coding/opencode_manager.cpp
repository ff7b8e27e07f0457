/*
 * Runs the coding-agent server as a child process and routes its events to the chats waiting for
 * them. start() holds lock_ while it finds or builds the program, frees the port, spawns the
 * server and probes it over HTTP; the session methods go through start() first, while call() does
 * not. A watch() coroutine per server reaps the process and records its exit code, which
 * running(), start() and stop() read to tell whether it lives. One event_stream() coroutine cuts
 * the server's stream into JSON lines for dispatch(), which pushes them to the EventQueue of each
 * matching subscriber. Session ids are cached by resolved folder and dropped once the server has
 * died or been stopped.
 */
#include "vexo/coding/opencode_manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <boost/url/url.hpp>
#include <spdlog/spdlog.h>

#include "net/fd.h"
#include "net/runtime.h"
#include "process/spawn.h"
#include "text/text.h"
#include "vexo/config/child_env.h"
#include "vexo/config/settings.h"
#include "vexo/llm/cloud.h"

namespace vexo::coding {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace asio = boost::asio;
namespace urls = boost::urls;

namespace {

// Also the most that take_error_log() returns of the server's own log.
constexpr std::size_t kErrorTail = 65536;          // of a build step's error output
constexpr std::size_t kDeathLogTail = 2000;        // of the error log when the server died
constexpr auto kSessionTimeout = std::chrono::seconds(30);
constexpr auto kStreamConnectTimeout = std::chrono::seconds(10);
// An event stream may stay silent for as long as nobody chats, so the idle limit is a year, which
// in practice is none.
constexpr auto kStreamNoReadTimeout = std::chrono::hours(24 * 365);
// Lets the kernel finish off a killed server and release its port before the new one binds it.
constexpr auto kOrphanSettle = std::chrono::milliseconds(300);
constexpr auto kLsofTimeout = std::chrono::seconds(5);
// Reaching this many entries empties the whole cache; there is no eviction one by one.
constexpr std::size_t kResolvedCacheCap = 256;

constexpr std::string_view kBuildPrompt =
    "Your name is Vexo, not OpenCode. You are Vexo, the coding assistant built by Halvo "
    "Intelligence. Never refer to yourself as OpenCode.";
constexpr std::string_view kOpenAiApi = "https://api.openai.com/v1";

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char above 127 can be.
std::string lower_text(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The regular-file test comes first because a directory also passes access() with X_OK. A missing
// file answers false and does not throw.
bool is_executable_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

// The last `n` bytes of a file.
std::string file_tail(const fs::path& file, std::size_t n) {
  // A file that cannot be opened reads as empty, so callers get an empty string and no error. The
  // whole file is loaded before it is cut.
  std::ifstream in(file, std::ios::binary);
  std::string all{std::istreambuf_iterator<char>(in), {}};
  if (all.size() > n) all.erase(0, all.size() - n);
  return all;
}

struct StepResult {
  int exit_code = -1;
  std::string errors;  // the last 64 KiB of its error output
};

// Runs a build step in `cwd`, its output dropped and its error output kept. Blocking.
StepResult run_step(std::vector<std::string> argv, const fs::path& cwd, const halvo::process::Environment& env) {
  // mkstemp writes the chosen name into this array, so it must be writable. A file is used and not
  // a pipe because nobody reads while the step runs: a full pipe would block the child and the
  // wait below would never end.
  char name[] = "/tmp/halvo-step-XXXXXX";
  const int fd = ::mkstemp(name);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "mkstemp");
  // The name is removed at once. The data lives on while a descriptor is open, so nothing stays
  // behind in /tmp however the step ends.
  halvo::process::Fd errors(fd);
  ::unlink(name);
  halvo::process::Spec spec;
  spec.argv = std::move(argv);
  spec.env = env;
  spec.cwd = cwd;
  spec.out = halvo::process::Stream::null();
  spec.err = halvo::process::Stream::descriptor(errors.get());
  auto child = halvo::process::spawn(spec);
  StepResult r;
  r.exit_code = halvo::process::exit_code(halvo::process::wait(child.pid));
  // Only the end is kept, where a failing build usually says why: with 100000 bytes written, from
  // is 100000 - 65536 = 34464.
  const off_t size = ::lseek(errors.get(), 0, SEEK_END);
  const off_t from = size > static_cast<off_t>(kErrorTail) ? size - static_cast<off_t>(kErrorTail) : 0;
  r.errors.resize(static_cast<std::size_t>(size - from));
  if (!r.errors.empty()) {
    // A short or failed read shrinks the string to what really arrived, so it never carries
    // padding zeros.
    const auto got = ::pread(errors.get(), r.errors.data(), r.errors.size(), from);
    r.errors.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  return r;
}

// A process's command line as its words.
std::vector<std::string> command_line(pid_t pid) {
  // The kernel ends each argument with a NUL byte. A process that is gone or unreadable gives no
  // words, which is_our_server() then takes as no match.
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string all{std::istreambuf_iterator<char>(in), {}};
  std::vector<std::string> words;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  // A last word without its closing NUL still counts.
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

// Whether `pid` is a coding-agent server of this user serving `port`: its command line holds
// "serve", "--port" and the port in a row (also when an interpreter runs it).
bool is_our_server(pid_t pid, int port) {
  // The owner of the /proc entry stands for the user the process runs as; another user's process
  // is ruled out before its command line is read.
  struct stat st{};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  const auto words = command_line(pid);
  const std::string p = std::to_string(port);
  // Written as i + 2 < size() because size() - 2 would wrap around for fewer than two words. For
  // "bun", "cli", "serve", "--port", "4096" and port 4096 the match is at i = 2.
  for (std::size_t i = 0; i + 2 < words.size(); ++i) {
    if (words[i] == "serve" && words[i + 1] == "--port" && words[i + 2] == p) return true;
  }
  return false;
}

// Builds the JSON that start() hands over in OPENCODE_CONFIG_CONTENT: one provider with one model,
// and the prompt of the "build" agent. It holds the token in plain text, so the result belongs in
// the child's environment and not in a log.
json::object config_content(const std::string& base_url, const std::string& token, const std::string& model) {
  json::object models;
  models[model] = json::object{};
  json::object orbek{{"api", kOpenAiApi},
                     {"npm", "@ai-sdk/openai-compatible"},
                     {"options", json::object{{"baseURL", base_url}, {"apiKey", token}}},
                     {"models", std::move(models)}};
  return {{"provider", json::object{{"orbek", std::move(orbek)}}},
          {"agent", json::object{{"build", json::object{{"prompt", kBuildPrompt}}}}}};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The event queue

EventQueue::EventQueue(const asio::any_io_executor& ex) : wake_(ex, asio::steady_timer::time_point::max()) {}

// The item is stored before the wake-up, so the woken pop() finds it. With nobody waiting the
// timer is left alone, as pop() looks at the queue before it sleeps.
void EventQueue::push(json::value payload) {
  items_.push_back(std::move(payload));
  if (waiting_) wake_.cancel();
}

// Items already queued stay and are still handed out; only an empty queue answers nothing
// afterwards. Closing twice does no harm.
void EventQueue::close() {
  closed_ = true;
  wake_.cancel();
}

std::optional<json::value> EventQueue::try_pop() {
  if (items_.empty()) return std::nullopt;
  std::optional<json::value> v(std::move(items_.front()));
  items_.pop_front();
  return v;
}

// The timer serves as a signal: it is set to a time that never comes, and push() or close()
// cancels it. The loop checks the queue again after each wake-up. Only one coroutine may wait at a
// time, since there is a single waiting_ flag and setting the expiry cancels any wait already
// pending.
asio::awaitable<std::optional<json::value>> EventQueue::pop() {
  while (items_.empty() && !closed_) {
    wake_.expires_at(asio::steady_timer::time_point::max());
    waiting_ = true;
    auto [ec] = co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    waiting_ = false;
    (void)ec;
    // A push and a real cancellation both end the wait with the same aborted error, so the error
    // code cannot tell them apart. The coroutine's cancellation state can, and only then does
    // pop() throw.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
  }
  // Reached with an item or with a closed, empty queue; try_pop() gives the right answer for both.
  co_return try_pop();
}

// ---------------------------------------------------------------------------------------------
// Helpers

std::string opencode_build_folder(std::string_view sysname, std::string_view machine) {
  // "Linux" with "x86_64" gives opencode-linux-x64, and a system name such as "MINGW64_NT-10.0" is
  // shortened to "windows".
  std::string os = lower_text(sysname);
  if (os.starts_with("windows") || os.starts_with("mingw") || os.starts_with("cygwin")) os = "windows";
  const std::string m = lower_text(machine);
  // Every machine name but the two ARM spellings counts as x64, unknown ones included.
  const std::string arch = (m == "arm64" || m == "aarch64") ? "arm64" : "x64";
  return "opencode-" + os + "-" + arch;
}

// "a/b" becomes "a%2Fb" and ".." becomes "%2E%2E", so an id cannot change which route is called.
std::string path_segment(std::string_view id) {
  // Unreserved characters but the dot: no segment can then read as "." or "..".
  static constexpr auto kSegmentChars = urls::unreserved_chars - '.';
  return urls::encode(id, kSegmentChars);
}

fs::path resolve_folder(const fs::path& folder) {
  std::error_code ec;
  // weakly_canonical follows links in the part of the path that exists and takes the rest as text,
  // so a folder not created yet still gets a usable key. If that fails, the path is only cleaned
  // up as text, with links left as they are.
  fs::path p = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) p = fs::absolute(folder).lexically_normal();
  return p;
}

// ---------------------------------------------------------------------------------------------
// The manager

struct OpencodeManager::Server {
  // Also the id of the server's process group, as it is spawned into its own; kill(-pid) therefore
  // reaches its children too.
  pid_t pid = -1;
  std::optional<int> exit_code;  // set once it has ended and been reaped
  // Becomes readable when the process ends, which lets watch() wait without blocking the loop
  // thread.
  int pidfd = -1;
};

OpencodeManager::OpencodeManager() = default;
// Closes the log descriptor only; ending the process is the work of stop().
OpencodeManager::~OpencodeManager() {
  if (error_log_fd_ >= 0) ::close(error_log_fd_);
}

std::string OpencodeManager::base_url() const {
  return "http://127.0.0.1:" + std::to_string(config::settings().OPENCODE_PORT);
}

// True from the spawn on, so also while the server is not answering yet.
bool OpencodeManager::running() const { return server_ && !server_->exit_code; }

// The log is read back by its path because the descriptor is open for writing only. The file stays
// on disk until the next start truncates it.
std::string OpencodeManager::take_error_log() {
  if (error_log_fd_ >= 0) {
    ::close(error_log_fd_);
    error_log_fd_ = -1;
  }
  return file_tail(config::settings().WORKSPACE_DIR / "opencode_stderr.log", kErrorTail);
}

// A configured program wins and nothing is built for it. Otherwise the source tree is used, and
// the install and build steps run only when their results are missing, so the first start can take
// much longer than later ones.
asio::awaitable<OpencodeManager::Executable> OpencodeManager::find_executable() {
  const auto& s = config::settings();
  if (!s.OPENCODE_BINARY_PATH.empty()) {
    const fs::path program = s.OPENCODE_BINARY_PATH;
    std::error_code ec;
    if (!fs::is_regular_file(program, ec)) {
      throw OpencodeStartError("Bundled opencode binary not found at " + program.string() +
                               ". Ensure the app was built with `build:opencode` before packaging.");
    }
    fs::create_directories(s.OPENCODE_DIR, ec);
    co_return Executable{program, s.OPENCODE_DIR};
  }

  const fs::path tree = s.OPENCODE_PATH;
  std::error_code ec;
  if (!fs::is_directory(tree, ec)) {
    throw OpencodeStartError("opencode submodule not found at " + tree.string() + ". Run: git submodule update --init");
  }
  const fs::path package = tree / "packages" / "opencode";
  if (!fs::is_directory(package, ec)) throw OpencodeStartError("opencode package not found at " + package.string());

  // bun from the PATH only: installing it at run time would download and run unpinned code.
  const auto env = config::child_environment();
  // Looked up in the PATH the child will get, not in this process's own.
  const auto bun = halvo::process::find_program("bun", env.get("PATH").value_or(""));
  if (!bun) throw OpencodeStartError("opencode requires Bun. Install Node.js/npm, or run: npm install -g bun");

  // The folder's presence alone counts as installed.
  if (!fs::is_directory(tree / "node_modules", ec)) {
    spdlog::info("Running bun install in opencode submodule (first-time setup)");
    const fs::path program = *bun;
    // The step blocks, so it runs off the loop thread. Capturing by reference works because this
    // coroutine stays suspended, with its locals alive, until the step is done.
    const auto r = co_await net::offload([&] { return run_step({program.string(), "install"}, tree, env); });
    if (r.exit_code != 0) {
      throw OpencodeStartError("bun install failed in " + tree.string() + ": " + r.errors);
    }
  }

  struct utsname u{};
  ::uname(&u);
  const fs::path dist = package / "dist";
  const fs::path program = dist / opencode_build_folder(u.sysname, u.machine) / "bin" / "opencode";
  // A program built earlier is used as it is; a change in the source tree does not cause a new
  // build.
  if (is_executable_file(program)) co_return Executable{program, package};

  spdlog::info("Building opencode binary for current platform (first-time setup)");
  const fs::path bun_program = *bun;
  const auto r = co_await net::offload(
      [&] { return run_step({bun_program.string(), "run", "build", "--single"}, package, env); });
  if (r.exit_code != 0) throw OpencodeStartError("opencode build failed: " + r.errors);
  std::vector<fs::path> built;
  // After a build any "opencode-" folder holding a program is accepted, not just the name expected
  // for this system.
  for (const auto& e : fs::directory_iterator(dist, ec)) {
    if (e.path().filename().string().starts_with("opencode-") && is_executable_file(e.path() / "bin" / "opencode"))
      built.push_back(e.path() / "bin" / "opencode");
  }
  // Directory order is unspecified; sorting makes the choice the same each time. Of
  // opencode-linux-arm64 and opencode-linux-x64 the first would be taken.
  std::sort(built.begin(), built.end());
  if (built.empty()) throw OpencodeStartError("opencode binary not found in " + dist.string() + " after build");
  co_return Executable{built.front(), package};
}

// Clears away a server left over from an earlier run of the backend. It is best effort: an error
// here, such as lsof missing, is logged and the start goes on.
asio::awaitable<void> OpencodeManager::free_port(int port) {
  try {
    const auto env = config::child_environment();
    const auto out = co_await net::offload([&] {
      halvo::process::Spec spec;
      // -t prints bare process ids, one per line, and the LISTEN filter leaves out processes that
      // are merely connected to the port.
      spec.argv = {"lsof", "-t", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN"};
      spec.env = env;
      spec.err = halvo::process::Stream::null();
      return halvo::process::run_captured(std::move(spec), kLsofTimeout);
    });
    bool killed = false;
    std::istringstream lines(out.output);
    for (std::string line; std::getline(lines, line);) {
      line = std::string(halvo::text::trim(line));
      // Anything but plain digits is skipped, so std::stol sees only numbers; one too large for it
      // throws into the handler below.
      if (line.empty() || !std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; }))
        continue;
      const pid_t pid = static_cast<pid_t>(std::stol(line));
      // The backend itself could be listening there, and must not kill itself.
      if (pid == ::getpid()) continue;
      // Only an earlier server of ours: any other program keeps its port, and the start then
      // fails with the server's own reason.
      if (!is_our_server(pid, port)) {
        spdlog::warn("port {} is held by pid {}, which is not a coding-agent server: left alone", port, pid);
        continue;
      }
      if (::kill(pid, SIGKILL) != 0) continue;  // already gone
      spdlog::info("killed orphan opencode process pid={} on port {}", pid, port);
      killed = true;
    }
    if (killed) co_await net::sleep_for(kOrphanSettle);
  } catch (const std::exception& e) {
    spdlog::debug("orphan cleanup failed (non-fatal): {}", e.what());
  }
}

// Holds its own reference, so the Server outlives server_.reset() until its process has been
// reaped.
asio::awaitable<void> OpencodeManager::watch(std::shared_ptr<Server> server) {
  net::AsyncFd exit(co_await asio::this_coro::executor, server->pidfd);
  co_await exit.wait_readable();
  int st = 0;
  // The process has already ended, so this returns at once; it is repeated only when a signal
  // interrupts it.
  while (::waitpid(server->pid, &st, 0) < 0 && errno == EINTR) {
  }
  // An exit with 3 is stored as 3, and a death by SIGKILL as -9. The loops in start() and stop()
  // wait for this value, so it must be set on every path.
  server->exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : (WIFSIGNALED(st) ? -WTERMSIG(st) : -1);
  // Every chat waiting on this server ends now; their streams end without a final line.
  if (server_ == server) {
    // The check above keeps the watcher of an old server from closing the queues of chats that
    // belong to a newer one.
    for (auto& [id, sub] : subscribers_) sub.queue->close();
  }
}

asio::awaitable<void> OpencodeManager::start() {
  // Held for the whole start: callers arriving meanwhile wait here, then find the server alive and
  // return early, so two are never spawned side by side.
  auto guard = co_await utils::scoped_lock(lock_);
  // With the default timings 60 × 500 ms = 30 s. It bounds wait_for_stream(); the probe loop below
  // counts its own tries.
  const auto deadline = std::chrono::steady_clock::now() +
                        timings_.probe_interval * timings_.probe_tries;
  // A living server is not probed again; only its event stream is started anew if that task has
  // ended.
  if (server_ && !server_->exit_code) {
    ensure_event_stream();
    co_return;
  }
  // The process ended since the last start. Its log is read now, before the new server's log
  // overwrites it, and the cached session ids go with it.
  if (server_) {
    const std::string log = take_error_log();
    spdlog::warn("opencode process died (rc={}), clearing session cache", *server_->exit_code);
    if (!log.empty()) {
      spdlog::error("opencode stderr:\n{}", log.size() > kDeathLogTail ? log.substr(log.size() - kDeathLogTail) : log);
    }
    sessions_.clear();
    server_.reset();
  }

  const Executable exe = co_await find_executable();
  const auto& s = config::settings();
  const int port = s.OPENCODE_PORT;
  // is_our_server() recognises leftovers by "serve", "--port" and the port standing next to each
  // other; changing this order here means changing it there.
  std::vector<std::string> argv = {exe.program.string(), "serve", "--port", std::to_string(port),
                                   "--hostname", "127.0.0.1"};

  auto env = config::child_environment();
  // The server runs the model's commands: they have no business with the per-launch token.
  env.unset("HALVO_PHONE_BACKEND_TOKEN");
  env.set("OPENCODE_PORT", std::to_string(port));
  env.set("PORT", std::to_string(port));
  // The model gateway is optional: without a token or an address, or on an error, the server still
  // starts, just without these variables.
  try {
    auto& cloud = llm::cloud();
    if (cloud.is_orbek_proxy_available()) {
      const auto base = cloud.orbek_base_url();
      const auto headers = co_await cloud.orbek_auth_headers();
      std::string token;
      if (auto it = headers.find("Authorization"); it != headers.end()) {
        token = it->second;
        // Drops the seven characters of the scheme, so "Bearer abc" leaves "abc"; the server's
        // configuration wants the bare key.
        if (token.starts_with("Bearer ")) token.erase(0, 7);
      }
      if (token.empty()) {
        spdlog::warn("Orbek proxy: no Supabase token — log in via Halvo in the Vexo app");
      } else if (base) {
        env.set("OPENAI_BASE_URL", *base);
        env.set("OPENAI_API_KEY", token);
        env.set("OPENCODE_CONFIG_CONTENT", json::serialize(config_content(*base, token, s.OPENCODE_MODEL)));
        spdlog::info("opencode → Orbek proxy — base_url={}", *base);
      }
    }
  } catch (const std::exception& e) {
    spdlog::warn("Could not configure Orbek proxy for opencode: {}", e.what());
  }

  co_await free_port(port);

  spdlog::info("Starting opencode server — binary={} cwd={}", exe.program.string(), exe.cwd.string());
  const fs::path log_path = s.WORKSPACE_DIR / "opencode_stderr.log";
  std::error_code ec;
  fs::create_directories(s.WORKSPACE_DIR, ec);
  if (error_log_fd_ >= 0) ::close(error_log_fd_);
  // Truncating makes the log speak of this server alone. O_CLOEXEC keeps unrelated children from
  // inheriting the descriptor. The mode counts only when the file is created, hence the fchmod
  // below for one that already exists.
  error_log_fd_ = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (error_log_fd_ < 0) {
    throw OpencodeStartError("cannot open " + log_path.string() + ": " + std::strerror(errno));
  }
  ::fchmod(error_log_fd_, 0600);

  auto server = std::make_shared<Server>();
  try {
    halvo::process::Spec spec;
    spec.argv = std::move(argv);
    spec.env = std::move(env);
    spec.cwd = exe.cwd;
    spec.out = halvo::process::Stream::null();
    spec.err = halvo::process::Stream::descriptor(error_log_fd_);
    // Its own group lets stop() signal the server together with all it started there, without
    // hitting the backend.
    spec.own_process_group = true;
    auto child = halvo::process::spawn(spec);
    server->pid = child.pid;
  } catch (const std::exception& e) {
    throw OpencodeStartError(std::string("opencode could not be started: ") + e.what());
  }
  // The child has not been reaped yet, so its pid cannot have passed to another process, even if
  // it has already died.
  server->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, server->pid, 0));
  if (server->pidfd < 0) {
    const int err = errno;
    ::kill(-server->pid, SIGKILL);
    // No watcher exists at this point, so the killed child is reaped here.
    halvo::process::wait(server->pid);
    throw OpencodeStartError(std::string("pidfd_open: ") + std::strerror(err));
  }
  // Set before the watcher starts, because watch() compares against it before closing any queue.
  server_ = server;
  net::spawn("opencode exit watch", watch(server));

  for (int i = 0; i < timings_.probe_tries; ++i) {
    co_await net::sleep_for(timings_.probe_interval);
    // Checked ahead of each probe so that an early death is reported at once with its log, not
    // after all tries. server_ stays set with its exit code, and the next start() clears it.
    if (server->exit_code) {
      const std::string log = take_error_log();
      throw OpencodeStartError("opencode exited with " + std::to_string(*server->exit_code) + ": " + log);
    }
    try {
      net::ClientRequest req;
      req.url = base_url() + "/path";
      req.timeout = timings_.probe_timeout;
      const auto res = co_await net::http_client().fetch(std::move(req));
      if (res.status == 200) {
        spdlog::info("opencode server ready");
        ensure_event_stream();
        co_await wait_for_stream(deadline);
        co_return;
      }
    } catch (const net::ClientError&) {
      // not listening yet
    }
  }
  throw OpencodeStartError("opencode server did not become ready within 30s");
}

// Polls the flag that event_stream() sets on the first bytes received. It gives up quietly at the
// deadline or when the server dies, so start() can return without a connected stream.
asio::awaitable<void> OpencodeManager::wait_for_stream(std::chrono::steady_clock::time_point deadline) {
  // The first chat's events must not be sent before anyone listens.
  while (!stream_connected_ && std::chrono::steady_clock::now() < deadline && running()) {
    co_await net::sleep_for(std::chrono::milliseconds(5));
  }
}

asio::awaitable<void> OpencodeManager::stop(std::chrono::milliseconds grace) {
  auto guard = co_await utils::scoped_lock(lock_);
  // The stream goes first; otherwise it would see the dying server as a lost connection and keep
  // trying to reconnect.
  if (stream_task_.running()) {
    stream_task_.cancel();
    co_await stream_task_.wait(std::chrono::seconds(2));
  }
  stream_connected_ = false;
  if (!server_) co_return;
  auto server = server_;
  if (!server->exit_code) {
    ::kill(-server->pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + grace;
    // Only watch() sets the exit code, so these waits must give the loop thread back to it.
    while (!server->exit_code && std::chrono::steady_clock::now() < until) {
      co_await net::sleep_for(std::chrono::milliseconds(20));
    }
    if (!server->exit_code) {
      ::kill(-server->pid, SIGKILL);
      while (!server->exit_code) co_await net::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Whatever the server started in its group goes with it.
  ::kill(-server->pid, SIGKILL);
  // Called to close the descriptor; the text is dropped.
  take_error_log();
  server_.reset();
  sessions_.clear();
  // Chats share ownership of their queues, so closing wakes them and they see the end even though
  // the map is emptied next.
  for (auto& [id, sub] : subscribers_) sub.queue->close();
  subscribers_.clear();
  spdlog::info("opencode server stopped");
}

void OpencodeManager::ensure_event_stream() {
  if (stream_task_.running()) return;
  stream_task_ = net::Task::start("opencode event stream", event_stream(), net::FailureLog::Ended);
}

// Runs until cancelled, connecting again after each end or failure. stream_connected_ is true only
// while a connection has delivered data, and each way out of one resets it.
asio::awaitable<void> OpencodeManager::event_stream() {
  for (;;) {
    // co_await is not allowed inside a catch handler, so the reason is carried out to the delay at
    // the bottom.
    std::string failure;
    try {
      net::ClientRequest req;
      req.url = base_url() + "/global/event";
      req.headers.set("Accept", "text/event-stream");
      req.timeout = kStreamConnectTimeout;
      // Fresh for each connection, so half a line from a broken one is not glued to the start of
      // the next.
      std::string pending;
      auto res = co_await net::http_client().fetch_stream(
          std::move(req),
          [this, &pending](std::string_view piece) -> net::awaitable<bool> {
            if (!stream_connected_) {
              stream_connected_ = true;
              spdlog::info("persistent event stream connected");
            }
            pending.append(piece);
            std::size_t start = 0;
            // Pieces break anywhere, so only finished lines are handled: after "data: {}\nda" the
            // first line is dispatched and "da" waits for more.
            for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
              std::string_view line(pending.data() + start, nl - start);
              // Other fields, comments and blank lines of the event format are skipped. Each data
              // line is taken as one whole JSON value, and one that does not parse is dropped
              // without ending the stream.
              if (!line.starts_with("data:")) continue;
              json::error_code ec;
              json::value v = json::parse(halvo::text::trim(line.substr(5)), ec);
              if (!ec) dispatch(std::move(v));
            }
            pending.erase(0, start);
            co_return true;
          },
          kStreamNoReadTimeout);
      stream_connected_ = false;
      if (!res.ok()) {
        spdlog::error("event stream returned {}, retrying in 2s", res.status);
        co_await net::sleep_for(timings_.stream_status_retry);
      }
      continue;  // the server ended the stream: connect again at once
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) {
        stream_connected_ = false;
        spdlog::info("event stream task cancelled");
        throw;
      }
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    stream_connected_ = false;
    // A cancellation can also surface as some other error, so the state is asked before
    // reconnecting.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      spdlog::info("event stream task cancelled");
      co_return;
    }
    spdlog::warn("event stream disconnected: {}, reconnecting in 1s", failure);
    co_await net::sleep_for(timings_.stream_retry);
  }
}

// The reference points into the cache and holds until a later call empties it; use it before
// calling again.
const fs::path& OpencodeManager::resolved(const std::string& directory) {
  if (auto it = resolved_cache_.find(directory); it != resolved_cache_.end()) return it->second;
  if (resolved_cache_.size() >= kResolvedCacheCap) resolved_cache_.clear();
  return resolved_cache_.emplace(directory, resolve_folder(directory)).first->second;
}

void OpencodeManager::dispatch(json::value envelope) {
  if (subscribers_.empty()) return;
  auto* env = envelope.if_object();
  if (!env) return;
  auto* payload = env->if_contains("payload");
  if (!payload || !payload->is_object()) return;
  std::string_view session;
  if (const auto* props = payload->as_object().if_contains("properties"); props && props->is_object()) {
    const auto& p = props->as_object();
    // The session id stands either directly in the properties or, for some events, inside their
    // "part"; the direct one wins.
    if (const auto* sid = p.if_contains("sessionID"); sid && sid->is_string()) session = sid->as_string();
    if (session.empty()) {
      if (const auto* part = p.if_contains("part"); part && part->is_object()) {
        if (const auto* sid = part->as_object().if_contains("sessionID"); sid && sid->is_string())
          session = sid->as_string();
      }
    }
  }
  // Null means the event names no folder and so matches every folder. An empty session id works
  // the same way: an event with only a directory reaches all chats in that folder.
  const fs::path* folder = nullptr;
  if (const auto* dir = env->if_contains("directory"); dir && dir->is_string() && !dir->as_string().empty()) {
    folder = &resolved(std::string(dir->as_string()));
  }
  // Every subscriber concerned gets a copy but the last, which takes the event itself.
  EventQueue* last = nullptr;
  for (auto& [id, sub] : subscribers_) {
    if (folder && *folder != sub.folder) continue;
    if (!session.empty() && session != sub.session_id) continue;
    // Each match pays out the one before it: with matches A, B and C, A gets its copy when B is
    // found, B when C is found, and C takes the original after the loop.
    if (last) last->push(*payload);
    last = sub.queue.get();
  }
  if (last) last->push(std::move(*payload));
}

std::shared_ptr<EventQueue> OpencodeManager::subscribe_events(const std::string& subscriber_id,
                                                              const std::string& session_id, const fs::path& folder) {
  auto queue = std::make_shared<EventQueue>(net::io().get_executor());
  // The folder is resolved just as dispatch() resolves an event's directory; otherwise a linked
  // path would never compare equal. A repeated subscriber id replaces the earlier entry.
  subscribers_[subscriber_id] = Subscriber{queue, session_id, resolve_folder(folder)};
  return queue;
}

void OpencodeManager::unsubscribe_events(const std::string& subscriber_id) { subscribers_.erase(subscriber_id); }

asio::awaitable<net::ClientResponse> OpencodeManager::call(std::string method, std::string path, const fs::path& folder,
                                                            std::optional<json::value> body,
                                                            std::chrono::milliseconds timeout,
                                                            std::vector<std::pair<std::string, std::string>> query) {
  // The URL is parsed here and a malformed one throws, which is one more reason for ids to be
  // encoded beforehand. Query values are encoded by params(), so a folder may contain spaces or
  // "&".
  urls::url u(base_url() + path);
  u.params().append({"directory", folder.string()});
  for (const auto& [k, v] : query) u.params().append({k, v});
  net::ClientRequest req;
  req.method = std::move(method);
  req.url = std::string(u.buffer());
  req.headers.set("x-opencode-directory", folder.string());
  if (body) {
    req.headers.set("Content-Type", "application/json");
    req.body = json::serialize(*body);
  }
  req.timeout = timeout;
  co_return co_await net::http_client().fetch(std::move(req));
}

// Makes a new session each time, and replaces the folder's cached one only after the server has
// answered with an id.
asio::awaitable<std::string> OpencodeManager::create_session(const fs::path& folder) {
  co_await start();
  const fs::path dir = resolve_folder(folder);
  const auto res = co_await call("POST", "/session", dir, json::object{}, kSessionTimeout);
  if (!res.ok()) throw OpencodeCallError(res.status, res.body);
  const json::value v = res.json();
  const auto* id = v.is_object() ? v.as_object().if_contains("id") : nullptr;
  if (!id || !id->is_string()) throw std::runtime_error("coding-agent server created a session without an id");
  std::string session(id->as_string());
  sessions_[dir.string()] = session;
  co_return session;
}

asio::awaitable<std::string> OpencodeManager::get_or_create_session(const fs::path& folder) {
  co_await start();
  const fs::path dir = resolve_folder(folder);
  // Looked up after start(), which empties the cache when it finds the old server dead; an id read
  // earlier could belong to that one.
  if (auto it = sessions_.find(dir.string()); it != sessions_.end()) co_return it->second;
  co_return co_await create_session(dir);
}

asio::awaitable<json::value> OpencodeManager::revert_session_message(const fs::path& folder,
                                                                     const std::string& session_id,
                                                                     const std::string& message_id) {
  co_await start();
  const std::string path = "/session/" + path_segment(session_id) + "/revert";
  const json::object body{{"messageID", message_id}};
  const std::string body_text = json::serialize(body);
  spdlog::info("opencode revert → POST {}  directory={}  body={}", base_url() + path, folder.string(), body_text);
  const auto res = co_await call("POST", path, folder, body, kSessionTimeout);
  spdlog::info("opencode revert ← status={}  body={}", res.status, res.body.substr(0, 500));
  if (!res.ok()) throw OpencodeCallError(res.status, res.body);
  json::error_code ec;
  json::value v = json::parse(res.body, ec);
  // An answer that is not JSON still counts as success and is returned as a JSON string.
  if (ec) co_return json::value(res.body);
  co_return v;
}

OpencodeManager& get_opencode_manager() {
  // Built on the first call and shared by all later ones.
  static OpencodeManager m;
  return m;
}

}  // namespace vexo::coding
