// Event-hub fan-out: broadcast rate and delivery latency to 10 windows (real WebSocket clients
// on loopback), for our hub and for the FastAPI reference, measured in the same run. The
// reference runs as uvicorn runs it in production (uvloop and httptools), and once more on the
// plain asyncio loop for history. Each message carries a pad of 200 bytes.
//
// The server under test runs on the first core the bench is given. The windows are spread over
// one process per other core (at most ten; on three cores 4, 3 and 3 windows), each pinned to
// its core, so that reading a fast server's burst is not the limit of its rate. A window process
// reports over a pipe when its windows are connected, when they all have the unpaced burst (its
// last delivery and its own CPU), and then every delivery's latency in the paced burst. The
// rate runs from the burst's request to the last delivery at any window. The busiest window
// process's CPU, from that request to its own last delivery, is printed beside each rate: a
// process near a whole core limits the figure, and the line says so.
//
//   hub_bench                      runs both servers as child processes and prints the figures
//   hub_bench serve PORT           our server: /ws, plus the bench routes that start a burst
//   hub_bench windows PORT N FD    N windows on the server at PORT, reporting on descriptor FD
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <spdlog/spdlog.h>

#include "child_process.h"
#include "net/app.h"
#include "net/client.h"
#include "net/fd.h"
#include "net/runtime.h"
#include "net/server.h"
#include "vexo/hub/connection_manager.h"
#include "vexo/hub/event_socket.h"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWindows = 10;
constexpr int kThroughputMessages = 20'000;
constexpr int kLatencyMessages = 3'000;
constexpr int kLatencyRate = 1'000;  // messages per second
constexpr int kPad = 200;            // bytes of padding per message

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// ---- Our server ----

// Broadcasts `count` messages, paced at `rate` per second (0: as fast as the windows take them).
net::awaitable<void> burst(int count, double rate, std::string pad) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  auto& hub = vexo::ws_manager();
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    if (rate > 0) {
      timer.expires_at(start + std::chrono::nanoseconds(static_cast<std::int64_t>(i * 1e9 / rate)));
      co_await timer.async_wait(asio::use_awaitable);
    } else {
      // Unpaced: keep each window's send queue short, as an awaited send would.
      for (;;) {
        std::size_t most = 0;
        for (const auto& ws : hub.active_connections) most = std::max(most, ws->queued());
        if (most < 64) break;
        co_await asio::post(ex, asio::use_awaitable);
      }
    }
    hub.broadcast({{"type", "bench"}, {"seq", i}, {"t", now_ns()}, {"pad", pad}});
    if (rate <= 0 && i % 16 == 0) co_await asio::post(ex, asio::use_awaitable);
  }
}

int serve(int port) {
  spdlog::set_level(spdlog::level::warn);
  net::App app;
  net::Router r;
  vexo::add_event_socket_routes(r);
  r.get("/bench/connections", [](net::Request&) -> net::awaitable<net::Response> {
    co_return net::Response::json(
        json::object{{"count", vexo::ws_manager().active_connections.size()}});
  });
  r.post("/bench/burst", [](net::Request& req) -> net::awaitable<net::Response> {
    const int count = std::stoi(req.query_param("count").value_or("0"));
    const double rate = std::stod(req.query_param("rate").value_or("0"));
    const int pad = std::stoi(req.query_param("pad").value_or("0"));
    net::spawn("burst", burst(count, rate, std::string(static_cast<std::size_t>(pad), 'x')));
    co_return net::Response::json(json::object{{"started", count}});
  });
  app.include(r);
  net::Server server(net::io(), app);
  server.listen("127.0.0.1", static_cast<std::uint16_t>(port));
  server.start();
  net::io().run();
  return 0;
}

// Runs `task` on the loop until it ends; `otherwise` when it throws (said after `what`).
template <class T>
T run_on_loop(net::awaitable<T> task, T otherwise, const char* what) {
  T out = std::move(otherwise);
  asio::co_spawn(net::io(), std::move(task), [&](std::exception_ptr e, T r) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "%s: %s\n", what, ex.what());
      }
    } else {
      out = std::move(r);
    }
    net::io().stop();
  });
  net::io().restart();
  net::io().run();
  return out;
}

// ---- The windows: hub_bench windows PORT N FD ----

// A window process's reports, a line each on its descriptor: "ready" once its windows are
// connected; "rate LAST CPU" once they all have the unpaced burst (LAST: the last delivery on
// the steady clock, which every process reads alike; CPU: the process's own since "ready", both
// in ns); "latency NS NS ..." once they all have the paced burst, one latency a delivery.
void report(int fd, const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    const auto n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(1);  // the bench has gone
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Whether a message is a bench message: both servers write {"type":"bench",...} first (the
// reference with a space after the colon).
bool is_bench(std::string_view m) {
  return m.starts_with(R"({"type":"bench")") || m.starts_with(R"({"type": "bench")");
}

// The stamp of a bench message ({"type":"bench","seq":N,"t":T,...}), read without parsing the
// whole message, so that the windows' own work stays small beside the server's.
std::optional<std::int64_t> bench_stamp(std::string_view m) {
  if (!is_bench(m)) return std::nullopt;
  auto at = m.find("\"t\":");
  if (at == std::string_view::npos) return std::nullopt;
  at += 4;
  while (at < m.size() && m[at] == ' ') ++at;
  std::int64_t t = 0;
  const auto [end, ec] = std::from_chars(m.data() + at, m.data() + m.size(), t);
  if (ec != std::errc() || end == m.data() + at) return std::nullopt;
  return t;
}

// This process's CPU time so far (user and system, all threads), in ns.
std::int64_t own_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct Window {
  net::WebSocketPtr ws;
  int received = 0;          // messages of the burst under way
  std::int64_t last_ns = 0;  // when the burst's last one came
};

// One process's windows and the burst they read.
struct WindowSet {
  int report_fd = -1;
  std::vector<Window> windows;
  int expected = kThroughputMessages;  // messages a window gets in the burst under way
  int complete = 0;                    // windows that have them all
  bool paced = false;  // the latency burst: each delivery is timed (the unpaced one only counts)
  std::int64_t cpu0 = 0;
  std::vector<std::int64_t> latencies_ns;
  std::optional<asio::steady_timer> done;  // cancelled after the last report, or by a closed window
  bool finished = false;
};

void burst_complete(WindowSet& s) {
  if (!s.paced) {
    const auto cpu = own_cpu_ns() - s.cpu0;
    std::int64_t last = 0;
    for (auto& w : s.windows) {
      last = std::max(last, w.last_ns);
      w.received = 0;
    }
    s.expected = kLatencyMessages;
    s.complete = 0;
    s.paced = true;
    s.latencies_ns.reserve(s.windows.size() * kLatencyMessages);
    report(s.report_fd, "rate " + std::to_string(last) + " " + std::to_string(cpu) + "\n");
    return;
  }
  std::string line = "latency";
  for (const auto l : s.latencies_ns) line += " " + std::to_string(l);
  report(s.report_fd, line + "\n");
  s.finished = true;
  s.done->cancel();
}

net::awaitable<void> read_window(std::shared_ptr<WindowSet> s, Window& w) {
  while (auto m = co_await w.ws->read()) {
    if (s->paced) {
      const auto recv = now_ns();
      const auto t = bench_stamp(m->data);
      if (!t) continue;
      s->latencies_ns.push_back(recv - *t);
    } else if (!is_bench(m->data)) {
      continue;
    }
    if (++w.received != s->expected) continue;
    w.last_ns = now_ns();
    if (++s->complete == static_cast<int>(s->windows.size())) burst_complete(*s);
  }
  // Closed: if before the last report, the process fails and the bench sees its pipe end.
  s->done->cancel();
}

net::awaitable<int> run_windows(int port, int count, int report_fd) {
  auto s = std::make_shared<WindowSet>();
  s->report_fd = report_fd;
  s->windows.resize(static_cast<std::size_t>(count));
  for (auto& w : s->windows) {
    w.ws = co_await net::ws_connect("ws://127.0.0.1:" + std::to_string(port) + "/ws");
  }
  // Longer than the bench waits for both bursts: it ends us first.
  s->done.emplace(co_await asio::this_coro::executor, 1h);
  for (auto& w : s->windows) net::spawn("window", read_window(s, w));
  s->cpu0 = own_cpu_ns();
  report(report_fd, "ready\n");
  co_await s->done->async_wait(asio::as_tuple(asio::use_awaitable));
  if (!s->finished) co_return 1;
  for (auto& w : s->windows) co_await w.ws->close();
  co_return 0;
}

int windows(int port, int count, int report_fd) {
  spdlog::set_level(spdlog::level::warn);
  return run_on_loop(run_windows(port, count, report_fd), 1, "window process");
}

// ---- The bench ----

// The bench's children, ended with it however it ends: a signal that stops it (Ctrl-C, SIGTERM)
// or an exit on an error; one that is killed leaves no time for that, see pinned().
std::array<std::atomic<pid_t>, 16> children{};

void track(pid_t pid) {
  for (auto& c : children) {
    pid_t none = 0;
    if (c.compare_exchange_strong(none, pid)) return;
  }
}

void kill_children() {
  std::array<pid_t, children.size()> killed{};
  for (std::size_t i = 0; i < children.size(); ++i) {
    killed[i] = children[i].exchange(0);
    if (killed[i] > 0) ::kill(killed[i], SIGKILL);
  }
  for (const pid_t pid : killed) {
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
}

void on_stop_signal(int sig) {
  kill_children();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// `argv` on `core`, and killed when the bench dies.
std::vector<std::string> pinned(const std::string& core, const std::vector<std::string>& argv) {
  std::vector<std::string> out{"setpriv", "--pdeathsig", "KILL", "taskset", "-c", core};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// Ends a child and reaps it: `first` (0: none, for one that exits by itself), then SIGKILL if it
// is still there after 10 s.
void end_child(pid_t pid, int first) {
  if (first) ::kill(pid, first);
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    gone = ::waitpid(pid, nullptr, WNOHANG) == pid;
    if (!gone) ::usleep(10'000);
  }
  if (!gone) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  for (auto& c : children) {
    pid_t mine = pid;
    c.compare_exchange_strong(mine, 0);
  }
}

// Where the windows run: one process per core, the windows dealt out among them.
struct Spread {
  std::string self;  // this program, for `hub_bench windows`
  std::vector<int> cores;
};

// A window process as the bench sees it: its reports, a line each, as they come.
struct WindowProcess {
  explicit WindowProcess(const asio::any_io_executor& ex) : reports(ex) {}
  pid_t pid = -1;
  net::AsyncFd reports;
  std::vector<std::string> lines;
  bool ended = false;  // its pipe closed: it has exited
};
using WindowProcesses = std::vector<std::shared_ptr<WindowProcess>>;

net::awaitable<void> read_reports(std::shared_ptr<WindowProcess> p) {
  std::string pending;
  std::vector<char> chunk(1 << 16);
  for (;;) {
    const auto r = co_await p->reports.read_some(chunk.data(), chunk.size());
    pending.append(chunk.data(), r.n);
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      p->lines.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
    if (r.ec) break;
  }
  p->ended = true;
}

// Starts `count` windows on `core` in a process of their own, reading its reports.
std::shared_ptr<WindowProcess> start_windows(const Spread& spread, int port, int count, int core,
                                             const asio::any_io_executor& ex) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  // Only the child's end is inherited, and only by this child: spawns happen one at a time on
  // this thread, and the parent's copy is closed at once.
  ::fcntl(fds[1], F_SETFD, 0);
  auto p = std::make_shared<WindowProcess>(ex);
  p->pid =
      bench::launch(pinned(std::to_string(core), {spread.self, "windows", std::to_string(port),
                                                  std::to_string(count), std::to_string(fds[1])}),
                    nullptr);
  track(p->pid);
  ::close(fds[1]);
  p->reports.assign(fds[0]);
  net::spawn("window reports", read_reports(p));
  return p;
}

// The numbers of a report after its word ("rate 12 34": 12, 34).
std::vector<std::int64_t> numbers(std::string_view line) {
  std::vector<std::int64_t> out;
  const char* at = line.data() + std::min(line.find(' '), line.size());
  const char* end = line.data() + line.size();
  while (at < end) {
    std::int64_t v = 0;
    const auto [next, ec] = std::from_chars(at + 1, end, v);
    if (ec != std::errc()) break;
    out.push_back(v);
    at = next;
  }
  return out;
}

struct Figures {
  double rate = 0;       // broadcasts per second, each reaching all windows
  double generator = 0;  // the busiest window process's CPU during the unpaced burst, in cores
  int processes = 0;     // window processes
  double p99_ms = 0;     // at kLatencyRate
  double p50_ms = 0;
  bool ok = false;
};

net::awaitable<bool> wait_for(std::function<bool()> pred, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) co_return false;
    co_await net::sleep_for(1ms);
  }
  co_return true;
}

// Waits until every window process has sent `n` reports; false when one has ended short of
// them, or after `limit`.
net::awaitable<bool> reported(const WindowProcesses& procs, std::size_t n,
                              std::chrono::seconds limit) {
  pid_t ended = 0;
  const bool in = co_await wait_for(
      [&] {
        bool all = true;
        for (const auto& p : procs) {
          if (p->lines.size() >= n) continue;
          all = false;
          if (p->ended) ended = p->pid;
        }
        return all || ended;
      },
      limit);
  if (ended) {
    std::fprintf(stderr, "window process %d ended before its report %zu\n", ended, n);
  } else if (!in) {
    std::fprintf(stderr, "window processes: report %zu not in after %llds\n", n,
                 static_cast<long long>(limit.count()));
  }
  co_return in && !ended;
}

net::awaitable<int> connections(const std::string& base) {
  try {
    // A named request: g++ 12 destroys a braced temporary argument twice when the awaited call
    // throws (here, while the server is not listening yet).
    net::ClientRequest req{.url = base + "/bench/connections", .timeout = 1s};
    auto r = co_await net::http_client().fetch(std::move(req));
    co_return r.ok() ? static_cast<int>(r.json().at("count").as_int64()) : -1;
  } catch (const std::exception&) {
    co_return -1;
  }
}

net::awaitable<void> start_burst(const std::string& base, int count, int rate) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = base + "/bench/burst?count=" + std::to_string(count) + "&rate=" +
            std::to_string(rate) + "&pad=" + std::to_string(kPad);
  co_await net::http_client().fetch(std::move(req));
}

net::awaitable<Figures> measure(int port, const Spread& spread, WindowProcesses& procs) {
  Figures f;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  for (int i = 0; i < 3000 && co_await connections(base) < 0; ++i) co_await net::sleep_for(10ms);
  const auto ex = co_await asio::this_coro::executor;
  const int k = static_cast<int>(spread.cores.size());
  for (int i = 0; i < k; ++i) {
    const int count = kWindows / k + (i < kWindows % k ? 1 : 0);
    auto p = start_windows(spread, port, count, spread.cores[static_cast<std::size_t>(i)], ex);
    if (!p) co_return f;
    procs.push_back(std::move(p));
  }
  f.processes = k;
  if (!co_await reported(procs, 1, 60s)) co_return f;
  for (int i = 0; i < 1000 && co_await connections(base) < kWindows; ++i) {
    co_await net::sleep_for(5ms);
  }

  // Rate: one unpaced burst, from the request to the last delivery.
  const auto t0 = now_ns();
  co_await start_burst(base, kThroughputMessages, 0);
  if (!co_await reported(procs, 2, 300s)) co_return f;
  std::int64_t last = 0;
  for (const auto& p : procs) {
    const auto r = numbers(p->lines[1]);
    if (r.size() != 2 || r[0] <= t0) co_return f;
    last = std::max(last, r[0]);
    f.generator = std::max(f.generator, static_cast<double>(r[1]) / static_cast<double>(r[0] - t0));
  }
  f.rate = kThroughputMessages / (static_cast<double>(last - t0) / 1e9);

  // Latency: a paced burst.
  co_await start_burst(base, kLatencyMessages, kLatencyRate);
  if (!co_await reported(procs, 3, 120s)) co_return f;
  std::vector<double> all;
  for (const auto& p : procs) {
    for (const auto ns : numbers(p->lines[2])) all.push_back(static_cast<double>(ns) / 1e6);
  }
  if (all.size() != static_cast<std::size_t>(kWindows) * kLatencyMessages) co_return f;
  std::sort(all.begin(), all.end());
  f.p99_ms = all[static_cast<std::size_t>(0.99 * static_cast<double>(all.size() - 1))];
  f.p50_ms = all[all.size() / 2];
  f.ok = true;
  co_return f;
}

Figures run_against(const std::vector<std::string>& server_argv, int port, const char* cwd,
                    const Spread& spread) {
  const pid_t server = bench::launch(server_argv, cwd);
  track(server);
  WindowProcesses procs;
  const Figures f = run_on_loop(measure(port, spread, procs), Figures{}, "measurement failed");
  // The window processes close their windows and exit once they have reported all; any other
  // is killed. The readers of their reports end here, not in the next measurement.
  for (const auto& p : procs) {
    p->reports.close();
    end_child(p->pid, f.ok ? 0 : SIGKILL);
  }
  net::io().restart();
  net::io().poll();
  end_child(server, SIGTERM);
  return f;
}

// The cores for the window processes: those left to us by bench::server_core(), at most one
// per window.
std::vector<int> window_cores() {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  std::vector<int> cores;
  if (sched_getaffinity(0, sizeof mine, &mine) == 0) {
    for (int c = 0; c < CPU_SETSIZE && static_cast<int>(cores.size()) < kWindows; ++c) {
      if (CPU_ISSET(c, &mine)) cores.push_back(c);
    }
  }
  if (cores.empty()) cores.push_back(0);
  return cores;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "serve") return serve(std::atoi(argv[2]));
  if (argc == 5 && std::string(argv[1]) == "windows") {
    return windows(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  }
  spdlog::set_level(spdlog::level::warn);
  char self[4096];
  const auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  std::atexit(kill_children);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, on_stop_signal);

  // The server under test on the first of our cores, the window processes on the others.
  const std::string core = bench::server_core();
  const Spread spread{self, window_cores()};
  int port = bench::free_port();
  const Figures ours =
      run_against(pinned(core, {self, "serve", std::to_string(port)}), port, nullptr, spread);
  // The bench's requests reuse one kept-alive connection across phases longer than uvicorn's
  // default 5 s keep-alive.
  const auto reference = [&](const char* loop, const char* http) {
    port = bench::free_port();
    return run_against(
        pinned(core, {"/usr/bin/python3", "-m", "uvicorn", "hub_server:app", "--host", "127.0.0.1",
                      "--port", std::to_string(port), "--log-level", "warning", "--no-access-log",
                      "--timeout-keep-alive", "600", "--loop", loop, "--http", http}),
        port, HALVO_BENCH_REFERENCE_DIR, spread);
  };
  const Figures fast = reference("uvloop", "httptools");
  const Figures plain = reference("asyncio", "h11");
  if (!ours.ok || !fast.ok || !plain.ok) {
    std::printf("hub fan-out: measurement incomplete (ours %s, uvloop reference %s, plain "
                "reference %s)\n",
                ours.ok ? "ok" : "failed", fast.ok ? "ok" : "failed", plain.ok ? "ok" : "failed");
    return 1;
  }
  const auto busiest = [](const Figures& f) {
    char out[96];
    std::snprintf(out, sizeof out, "%.0f %% of a core%s", 100 * f.generator,
                  f.generator > 0.9 ? ", the generator limits this figure" : "");
    return std::string(out);
  };
  std::printf("hub fan-out to %d windows, unpaced, %d-byte pad: backend %.0f msg/s (windows in "
              "%d process%s, the busiest at %s)\n",
              kWindows, kPad, ours.rate, ours.processes, ours.processes == 1 ? "" : "es",
              busiest(ours).c_str());
  std::printf("  uvloop reference %.0f msg/s (the busiest window process at %s), ratio %.1fx\n",
              fast.rate, busiest(fast).c_str(), ours.rate / fast.rate);
  std::printf("  plain reference %.0f msg/s (the busiest window process at %s), ratio %.1fx\n",
              plain.rate, busiest(plain).c_str(), ours.rate / plain.rate);
  std::printf("delivery latency at %d msg/s: backend p50 %.3f ms p99 %.3f ms, uvloop reference "
              "p50 %.3f ms p99 %.3f ms, plain reference p50 %.3f ms p99 %.3f ms\n",
              kLatencyRate, ours.p50_ms, ours.p99_ms, fast.p50_ms, fast.p99_ms, plain.p50_ms,
              plain.p99_ms);
  return 0;
}
