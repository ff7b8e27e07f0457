/*
 * Prepares the process around the server and keeps its logs fit to read. Fatal signals are handled
 * by a raw signal handler that writes to a descriptor opened in advance, while SIGTERM and SIGINT
 * arrive as ordinary callbacks on net::io() and lead to shutdown(). Uncaught exceptions pass
 * through a terminate handler that logs them and hands over to the one before it. Logging should
 * be set up before the signal and terminate handlers report through spdlog. Access lines take a
 * separate path: quiet targets are dropped, and the query of the others is masked before it is
 * written.
 */
#include "main/process_setup.h"

#include "net/log_text.h"

#include <execinfo.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/opensslv.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/resource.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>

#include "main/lifespan.h"
#include "net/runtime.h"
#include "net/task.h"
#include "text/text.h"

namespace vexo {

namespace asio = boost::asio;

namespace {

// Stays -1 until setup_fault_handler opens the log, and is then kept open for the life of the
// process, since a handler is no place to open files. The handler writes nothing while it is
// negative.
int g_fault_fd = -1;

// write() may accept only part of the text, so the loop goes on from where it stopped. An error or
// a zero return drops the rest.
void write_str(int fd, const char* s) {
  auto n = std::strlen(s);
  while (n > 0) {
    auto w = ::write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

// Only async-signal-safe calls in here.
void on_fatal_signal(int signo) {
  if (g_fault_fd >= 0) {
    write_str(g_fault_fd, "Fatal signal: ");
    write_str(g_fault_fd, strsignal(signo));
    write_str(g_fault_fd, "\n\nCurrent thread (most recent call first):\n");
    void* frames[64];
    int n = backtrace(frames, 64);
    // This variant writes straight to the descriptor; backtrace_symbols would allocate its result
    // with malloc, which may deadlock if the crash happened inside the allocator.
    backtrace_symbols_fd(frames, n, g_fault_fd);
    write_str(g_fault_fd, "\n");
  }
  // SA_RESETHAND restored the default action: re-raise so the process dies of the signal.
  raise(signo);
}

}  // namespace

// Call it once: spdlog registers the logger by name and throws when "vexo" already exists.
void setup_logging() {
  auto logger = spdlog::stderr_color_mt("vexo");
  logger->set_pattern("%Y-%m-%d %H:%M:%S,%e %^%l%$ %v");
  spdlog::set_default_logger(logger);
  const char* raw = std::getenv(kLogLevelEnv);
  // The value is trimmed and lower-cased, so " Warning " selects warn. An unset or unknown value
  // ends in the last branch, info.
  std::string level = raw ? halvo::text::trimmed(raw) : "";
  for (auto& c : level) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (level == "debug") spdlog::set_level(spdlog::level::debug);
  else if (level == "warning" || level == "warn") spdlog::set_level(spdlog::level::warn);
  else if (level == "error") spdlog::set_level(spdlog::level::err);
  else if (level == "critical") spdlog::set_level(spdlog::level::critical);
  else spdlog::set_level(spdlog::level::info);
  // Lines of info and above are flushed as they are written, so they are not lost in a crash;
  // debug lines may wait in the buffer.
  spdlog::flush_on(spdlog::level::info);
}

// A failure in here is printed and start-up goes on without the crash log. The handlers are
// installed last, once the descriptor is open and the unwinder loaded, because a signal may arrive
// right after sigaction.
void setup_fault_handler() {
  try {
    const char* data = std::getenv("HALVO_PHONE_DATA_PATH");
    std::filesystem::path base = (data && *data) ? std::filesystem::path(data)
                                                 : std::filesystem::current_path();
    auto logs = base / "logs";
    std::filesystem::create_directories(logs);
    auto file = logs / "faulthandler.log";
    // O_APPEND keeps the traces of earlier crashes, O_CLOEXEC keeps the descriptor out of programs
    // that this process executes, and 0600 limits a newly created file to its owner.
    g_fault_fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (g_fault_fd < 0) throw std::runtime_error(std::string("open: ") + std::strerror(errno));
    // Load the unwinder now: the first backtrace() call allocates, which a handler must not.
    void* warm[1];
    backtrace(warm, 1);
    struct sigaction sa {};
    sa.sa_handler = on_fatal_signal;
    // SA_RESETHAND puts the default action back on entry, so a second fault inside the handler
    // ends the process instead of looping. SA_NODEFER leaves the signal unblocked, so the raise()
    // at the end of the handler takes effect at once.
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
  } catch (const std::exception& e) {
    std::printf("[HalvoPhone] faulthandler setup failed: %s\n", e.what());
    std::fflush(stdout);
  }
}

void log_ssl_bootstrap() {
  try {
    // OpenSSL supplies the name of the variable that overrides its certificate file. An unset or
    // empty variable means the path built into the library.
    const char* env_file = std::getenv(X509_get_default_cert_file_env());
    std::string cafile = (env_file && *env_file) ? env_file : X509_get_default_cert_file();
    std::error_code ec;
    bool exists = std::filesystem::exists(cafile, ec);
    const char* resources = std::getenv("HALVO_PHONE_RESOURCE_DIR");
    bool packaged = false;
    if (resources && *resources) {
      std::error_code ec2;
      auto self = std::filesystem::read_symlink("/proc/self/exe", ec2);
      // Reported as packaged only when the resource variable is set and the resolved path of the
      // executable contains "backend-bundle".
      packaged = !ec2 && self.string().find("backend-bundle") != std::string::npos;
    }
    std::printf("[HalvoPhone] ssl bootstrap: openssl=%s cafile=%s exists=%s platform=linux "
                "packaged=%s\n",
                OpenSSL_version(OPENSSL_VERSION), cafile.c_str(), exists ? "true" : "false",
                packaged ? "true" : "false");
  } catch (const std::exception& e) {
    std::printf("[HalvoPhone] ssl bootstrap log failed: %s\n", e.what());
  }
  std::fflush(stdout);
}

// The environment is read on the first call and the result kept, so later changes of the variable
// have no effect. An unset variable gives an empty token.
std::string launch_token() {
  static const std::string token = [] {
    const char* raw = std::getenv("HALVO_PHONE_BACKEND_TOKEN");
    return halvo::text::trimmed(raw ? raw : "");
  }();
  return token;
}

// Compares the whole target, query included: "/senses/status" is quiet, "/senses/status?x=1" is
// logged.
bool is_quiet_access_target(std::string_view target) {
  return target == "/" || target == "/senses/status";
}

namespace {

// Query names whose values are secrets, compared with the decoded, lower-cased name; any name
// ending in one of kSecretNameEndings is one too (`supabase_access_token`, `api_key`, …).
constexpr std::string_view kSecretQueryNames[] = {
    "token", "code",  "password",      "secret",  "client_secret", "apikey",
    "key",   "state", "code_verifier", "session", "authorization",
};
constexpr std::string_view kSecretNameEndings[] = {"_token", "_key"};

// The path whose whole query is masked: the sign-in callback carries a one-time code or tokens.
constexpr std::string_view kSignInCallback = "/api/halvo/callback";

// Value of one hex digit in either case, or -1 for another character, which decoded_name uses to
// tell a real escape from a stray percent sign.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query name as the server decodes it ('+' a space, %XX its byte), in lower case.
std::string decoded_name(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%' && i + 2 < raw.size() &&
               hex_digit(raw[i + 1]) >= 0 && hex_digit(raw[i + 2]) >= 0) {
      // "%74" becomes 7 * 16 + 4 = 116, the letter t. Lower-casing comes after decoding, so
      // "%54oken" (T) also ends up as "token". A malformed or cut-off escape is kept as it stands.
      c = static_cast<char>(hex_digit(raw[i + 1]) * 16 + hex_digit(raw[i + 2]));
      i += 2;
    }
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

bool secret_name(std::string_view raw) {
  const std::string name = decoded_name(raw);
  for (auto s : kSecretQueryNames)
    if (name == s) return true;
  for (auto ending : kSecretNameEndings)
    if (name.ends_with(ending)) return true;
  return false;
}

// Whether the whole query goes: the path is the sign-in callback as the router sees it
// (decoded, a trailing slash aside), or a path the server cannot decode at all.
bool masks_whole_query(std::string_view raw_path) {
  std::string path;
  // When the path cannot be decoded there is no telling whether it is the callback, so the query
  // is masked as a precaution.
  if (!net::percent_decode(raw_path, path)) return true;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path == kSignInCallback;
}

}  // namespace

// Works on the raw target and decodes names only to judge them, so the log shows the names as they
// were sent. "/a?x=1;%74oken=abc&b=2" becomes "/a?x=1&%74oken=***&b=2": both separators split the
// query, and the output joins its items with '&'. log_safe comes last, over the finished text.
std::string redact_target(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return net::log_safe(target);
  if (masks_whole_query(target.substr(0, q))) return net::log_safe(target.substr(0, q + 1)) + "***";
  std::string out(target.substr(0, q + 1));
  std::string_view rest = target.substr(q + 1);
  bool first = true;
  while (true) {
    auto amp = rest.find_first_of("&;");
    auto item = rest.substr(0, amp);
    if (!first) out += '&';
    first = false;
    const auto eq = item.find('=');
    // An item without '=' has no value to mask and is copied whole.
    if (eq != std::string_view::npos && secret_name(item.substr(0, eq))) {
      out += std::string(item.substr(0, eq)) + "=***";
    } else {
      out += item;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return net::log_safe(out);
}

// Returns 1024 when the limit cannot be read, and the unchanged soft limit when raising it fails.
// An infinite limit is returned as 1 << 20 = 1048576, which gives callers a finite number to size
// things by.
std::size_t raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? std::size_t(1) << 20 : static_cast<std::size_t>(lim.rlim_cur);
}

void log_access(const net::AccessLogEntry& e) {
  // The line's arguments are made only when it is written.
  if (!spdlog::should_log(spdlog::level::info) || is_quiet_access_target(e.target)) return;
  spdlog::info("{} - \"{} {} HTTP/1.1\" {}", e.remote, e.method, redact_target(e.target),
               e.status);
}

// ---- Signals and uncaught exceptions ----

namespace {

std::string signal_name(int n) {
  switch (n) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    default: return "SIG" + std::to_string(n);
  }
}

// net::io() is called before the static is constructed, so a context created by that call outlives
// the set: statics are destroyed in reverse order of construction, and a signal_set must not
// outlive its context.
std::unique_ptr<asio::signal_set>& signal_set() {
  net::io();
  static std::unique_ptr<asio::signal_set> s;
  return s;
}

std::terminate_handler previous_terminate = nullptr;

// Rethrowing the current exception is the way to reach its type and message. There is none when
// std::terminate was called directly, and then only the flush and the hand-over take place. A
// terminate handler must not return, hence the abort at the end.
void on_terminate() {
  if (const auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      spdlog::critical("Unhandled exception — {}: {}", exception_type_name(ex), ex.what());
    } catch (...) {
      spdlog::critical("Unhandled exception — unknown");
    }
  }
  spdlog::default_logger()->flush();
  if (previous_terminate) previous_terminate();
  std::abort();
}

void arm_signals(std::function<void(int)> on_signal) {
  signal_set()->async_wait([on_signal](const boost::system::error_code& ec, int n) {
    // Cancelling the set completes the wait with an error; returning here also skips the
    // re-arming, so a replaced handler stays gone.
    if (ec) return;
    spdlog::critical("Received signal {} ({}) — exiting", n, signal_name(n));
    if (on_signal) {
      on_signal(n);
    } else {
      asio::co_spawn(
          net::io(),
          [n]() -> net::awaitable<void> {
            co_await shutdown();
            spdlog::default_logger()->flush();
            // _Exit skips static destructors and atexit handlers, which is why the logger is
            // flushed by hand just before. SIGTERM (15) gives exit code 143, SIGINT (2) gives 130.
            std::_Exit(128 + n);
          },
          asio::detached);
    }
    // One async_wait delivers one signal, so it is armed again. Without `on_signal`, a second
    // signal during the shutdown finds shutdown() already begun, which returns at once, and the
    // process exits without waiting for the rest.
    arm_signals(on_signal);
  });
}

}  // namespace

// May be called again: the old wait is cancelled and the new callback takes its place.
void install_crash_handlers(std::function<void(int)> on_signal) {
  auto& set = signal_set();
  if (set) {
    boost::system::error_code ec;
    set->cancel(ec);
  }
  set = std::make_unique<asio::signal_set>(net::io(), SIGTERM, SIGINT);
  arm_signals(std::move(on_signal));
  const auto prev = std::set_terminate(on_terminate);
  // On a repeated call the previous handler is on_terminate itself; storing it would make
  // on_terminate call itself without end.
  if (prev != on_terminate) previous_terminate = prev;
}

}  // namespace vexo
