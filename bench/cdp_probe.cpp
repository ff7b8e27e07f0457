// Our side of the DevTools benchmark: the same work as bench/floors/cdp_floor.c, through the
// backend's own connection (automation/cdp_connection over the debugging pipe, on the event
// loop): one page target (the URL given, else about:blank), awaited until complete, then
// `calls` Runtime.evaluate calls of `expression` in its session, one at a time. Prints one JSON
// line with the p50 and p99 of a call and this process's CPU per call (the browser's aside).
//   cdp_probe <chromium> <calls> <expression> [url]
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "loop_bench.h"
#include "process/spawn.h"
#include "vexo/automation/cdp_connection.h"

namespace json = boost::json;
using vexo::automation::CdpConnection;

namespace {

double cpu_us() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// A missing key or a value that is not a string gives "", not an exception.
std::string text_of(const json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// `cpu_us` is already divided by the number of calls; `reply_bytes` is the serialised size of the
// first reply only.
struct Figures {
  std::vector<double> times_us;
  double cpu_us = 0;
  std::size_t reply_bytes = 0;
};

// Opens the target, attaches to it, waits for the page and then times the calls. The strings are
// taken by value because the coroutine's frame must own them across its suspensions.
boost::asio::awaitable<Figures> measure(int read_fd, int write_fd, int calls, std::string expression, std::string url) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto conn = CdpConnection::open(ex, vexo::automation::pipe_transport(ex, read_fd, write_fd), {});
  json::object create;
  create["url"] = url;
  const auto target = co_await conn->send("Target.createTarget", std::move(create));
  json::object attach;
  attach["targetId"] = text_of(target, "targetId");
  // With flatten, the session's commands travel on this same connection and are told apart by the
  // session id that `evaluate` sets.
  attach["flatten"] = true;
  const auto attached = co_await conn->send("Target.attachToTarget", std::move(attach));
  const std::string session = text_of(attached, "sessionId");
  const auto evaluate = [&](std::string e) {
    CdpConnection::Command c;
    c.method = "Runtime.evaluate";
    c.session_id = session;
    c.params["expression"] = std::move(e);
    c.params["returnByValue"] = true;
    return conn->call(std::move(c));
  };
  // Until the page asked for is the document and it is complete.
  for (int tries = 0;; ++tries) {
    // The address is asked for along with the state, because an initial blank document can report
    // complete before the wanted page has replaced it.
    const auto r = co_await evaluate("document.readyState + ' ' + location.href");
    // The search text keeps its JSON quotes, so a longer address that merely starts with `url`
    // does not match. `url` must therefore be written as location.href reports it, including the
    // slash after a bare host.
    if (json::serialize(r).find(json::serialize(json::value("complete " + url))) != std::string::npos) break;
    // With 10 ms between tries this gives up after some 30 s, plus the time of the calls.
    if (tries > 3000) throw std::runtime_error("the page never completed");
    co_await net::sleep_for(std::chrono::milliseconds(10));
  }
  Figures f;
  f.times_us.reserve(static_cast<std::size_t>(calls));
  const double cpu0 = cpu_us();
  for (int i = 0; i < calls; ++i) {
    const auto t = std::chrono::steady_clock::now();
    const auto r = co_await evaluate(expression);
    f.times_us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t).count());
    // Serialising every reply would add its cost to the CPU figure, so only the first is sized.
    if (i == 0) f.reply_bytes = json::serialize(r).size();
  }
  f.cpu_us = (cpu_us() - cpu0) / calls;
  conn->close();
  co_return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: cdp_probe <chromium> <calls> <expression> [url]\n");
    return 2;
  }
  const int calls = std::atoi(argv[2]);
  const std::string url = argc > 4 ? argv[4] : "about:blank";
  char tmpl[] = "/tmp/cdp-probe-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::filesystem::path profile = tmpl;
  // `down` carries commands to the browser, `up` its replies and events; index 0 is the read end
  // of each.
  int down[2], up[2];
  // Close-on-exec keeps the browser from inheriting our ends; a stray copy of the write end of
  // `down` would hide our closing it.
  if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) return 1;
  halvo::process::Spec spec;
  spec.argv = {argv[1], "--headless=new", "--remote-debugging-pipe", "--user-data-dir=" + profile.string(),
               "--no-first-run", "--no-default-browser-check", "--disable-gpu", "--disable-background-networking",
               "--disable-component-update", "--disable-sync", "--mute-audio"};
  // Chromium refuses to start as root with its sandbox on.
  if (::geteuid() == 0) spec.argv.push_back("--no-sandbox");
  spec.argv.push_back("about:blank");
  spec.env = halvo::process::Environment::current();
  spec.out = halvo::process::Stream::null();
  spec.err = halvo::process::Stream::null();
  // Chromium's debugging pipe reads commands from descriptor 3 and writes to 4.
  spec.handed = {{down[0], 3}, {up[1], 4}};
  const pid_t pid = halvo::process::spawn(spec).pid;
  ::close(down[0]);
  ::close(up[1]);
  int status = 0;
  try {
    const Figures f = bench::run(measure(up[0], down[1], calls, argv[3], url));
    std::printf("{\"p50_us\":%.1f,\"p99_us\":%.1f,\"cpu_us_per_call\":%.2f,\"reply_bytes\":%zu}\n",
                bench::pct(f.times_us, 0.5), bench::pct(f.times_us, 0.99), f.cpu_us, f.reply_bytes);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cdp_probe: %s\n", e.what());
    status = 1;
  }
  // Gives the browser up to 2 s (200 waits of 10 ms) to exit by itself; waitpid returns 0 while it
  // is still running. After that the whole process group is killed, helpers included.
  for (int i = 0; i < 200 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, WNOHANG);
  // Removed only now, since a running browser still writes to its profile. The error code overload
  // keeps a leftover file from throwing.
  std::error_code ec;
  std::filesystem::remove_all(profile, ec);
  return status;
}
