// Meeting stream relay: the latency a server adds between a frame arriving on /ws/recap/{channel}
// and leaving towards the dictation socket, and its CPU per minute of call (both channels), for
// our backend, for the FastAPI reference and for the floor (bench/floors/relay_floor.cpp: one
// blocking read and one write per frame, a thread per stream), measured in the same run.
//
// This process is the capture (two streams of 5760-byte frames, paced at 10x real time, then at
// real time) and the
// dictation sink (a WebSocket server); each frame carries its send time, and the sink notes when
// it arrives. The same streams sent straight to the sink give the loop-back's own latency, which
// is subtracted. The server under test runs as a child on the first of the cores this process
// may use (the rest are ours); both servers run in every round, taking turns to go first. A
// server's CPU is its process CPU clock (every thread it ran, those that ended during the phase
// too) over the streaming phase only; its system calls over the same phase are counted by perf on
// the raw_syscalls tracepoint when perf can (otherwise they are not printed). The reference runs
// as uvicorn runs it in production, on uvloop with httptools.
//
//   recap_bench [ROUNDS [REAL]]     runs ROUNDS rounds at 10x real time, then REAL rounds (1
//                                   by default) at real time, and prints each round's figures
//                                   and their median and spread for each pace
//   recap_bench serve PORT SINK     our server: /ws/recap/{channel}, relaying to SINK
//
// With RECAP_BENCH_OTHER=<another build of this program> that build's server runs in every
// round too (first in the rounds where ours goes last), and the figures end with its CPU against
// ours in the same rounds: on this kind of machine a server's CPU spreads by a factor of 2-4
// between rounds, so two builds are compared only within a round.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "child_process.h"
#include "net/app.h"
#include "net/client.h"
#include "net/runtime.h"
#include "net/server.h"
#include "vexo/routers/routers.h"
#include "vexo/senses/dictation_relay.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrameBytes = 5760;  // 60 ms of 48 kHz mono 16-bit PCM
constexpr int kFrames = 1000;              // one minute per channel
constexpr auto kRealPace = 60ms;           // a frame's own length
constexpr int kRounds = 9;                 // `recap_bench N` runs N at 10x real time
constexpr int kRealRounds = 1;             // `recap_bench N M` runs M at real time
std::chrono::milliseconds g_pace = kRealPace / 10;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// ---- Our server ----

int serve(int port, std::string sink) {
  spdlog::set_level(spdlog::level::warn);
  vexo::senses::set_dictation_url_resolver(
      [sink](std::optional<std::string>) -> net::awaitable<std::optional<std::string>> {
        co_return sink;
      });
  net::App app;
  app.include(vexo::routers::recap_ws_router());
  net::Server server(net::io(), app);
  server.listen("127.0.0.1", static_cast<std::uint16_t>(port));
  server.start();
  net::io().run();
  return 0;
}

// ---- The sink and the capture ----

struct Sink {
  std::vector<double> latencies_us[2];
  int connections = 0;
  int frames = 0;
  void clear() {
    for (auto& l : latencies_us) l.clear();
    connections = 0;
    frames = 0;
  }
};

Sink& sink() {
  static Sink s;
  return s;
}

// Every this many frames of a stream (six seconds of audio) the sink answers with a partial
// transcript, as a dictation service does while it hears speech: a relay that hears nothing
// for 25 s while it sends takes its socket for dead.
constexpr int kFramesPerAnswer = 100;

net::awaitable<void> sink_handler(net::WebSocketPtr ws, net::Request&) {
  ++sink().connections;
  int frames = 0;
  while (auto m = co_await ws->read()) {
    if (!m->binary || m->data.size() < 9) continue;
    std::int64_t sent = 0;
    std::memcpy(&sent, m->data.data(), sizeof sent);
    const int channel = m->data[8] == 0 ? 0 : 1;
    sink().latencies_us[channel].push_back(static_cast<double>(now_ns() - sent) / 1000.0);
    ++sink().frames;
    if (++frames % kFramesPerAnswer == 0) {
      co_await ws->send_text(
          R"({"type":"application","data":"{\"type\":\"text\",\"buffer\":\"the tide\",)"
          R"(\"status\":\"interim_user_input\"}"})");
    }
  }
}

net::awaitable<bool> wait_for(std::function<bool()> pred, std::chrono::milliseconds limit) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) co_return false;
    t.expires_after(1ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return true;
}

struct Figures {
  bool ok = false;
  double p50_us = 0, p99_us = 0;
};

Figures percentiles() {
  std::vector<double> all;
  for (auto& l : sink().latencies_us) all.insert(all.end(), l.begin(), l.end());
  Figures f;
  if (all.empty()) return f;
  std::sort(all.begin(), all.end());
  f.p50_us = all[all.size() / 2];
  f.p99_us = all[static_cast<std::size_t>(0.99 * static_cast<double>(all.size() - 1))];
  f.ok = true;
  return f;
}

// Reads what the server sends the capture until the socket closes, so that its pings are
// answered as a capture's client answers them (the reference pings every 20 s and drops a
// client that does not answer).
net::awaitable<void> drain(net::WebSocketPtr ws) {
  try {
    for (;;) {
      auto m = co_await ws->read();
      if (!m) break;
    }
  } catch (const std::exception&) {
    // the socket failed: the stream's own sends report it
  }
}

// Streams a minute on each of `urls` (one or two), paced, and waits for the sink to see it all.
net::awaitable<Figures> stream(std::vector<std::string> urls, int expected_connections) {
  sink().clear();
  std::vector<net::WebSocketPtr> sockets;
  for (const auto& u : urls) sockets.push_back(co_await net::ws_connect(u));
  for (const auto& s : sockets) asio::co_spawn(co_await asio::this_coro::executor, drain(s), asio::detached);
  if (!co_await wait_for([&] { return sink().connections >= expected_connections; }, 10s)) {
    co_return Figures{};
  }
  std::string frame(kFrameBytes, '\x11');
  asio::steady_timer t(co_await asio::this_coro::executor);
  auto next = Clock::now();
  for (int i = 0; i < kFrames; ++i) {
    for (std::size_t c = 0; c < sockets.size(); ++c) {
      const std::int64_t ts = now_ns();
      std::memcpy(frame.data(), &ts, sizeof ts);
      frame[8] = static_cast<char>(c);
      co_await sockets[c]->send_binary(frame);
    }
    next += g_pace;
    t.expires_at(next);
    co_await t.async_wait(asio::use_awaitable);
  }
  const int want = kFrames * static_cast<int>(sockets.size());
  const bool all = co_await wait_for([&] { return sink().frames >= want; }, 60s);
  for (auto& s : sockets) co_await s->close();
  if (!all) co_return Figures{};
  co_return percentiles();
}

template <class T>
T run(net::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(net::io(), std::move(task), [&](std::exception_ptr e, T r) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "measurement failed: %s\n", ex.what());
      }
    } else {
      out = std::move(r);
    }
    net::io().stop();
  });
  net::io().restart();
  net::io().run();
  return out ? std::move(*out) : T{};
}

// CPU time of the process `pid` so far, in ns, or -1. Its CPU clock counts every thread it ever
// ran, so a thread that ended during the phase still counts (a sum over /proc/<pid>/task does
// not).
std::int64_t cpu_ns(pid_t pid) {
  clockid_t clock{};
  timespec ts{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// `pid`'s CPU time so far in user space and in the kernel (utime and stime of all its threads, in
// clock ticks: coarse, but a round gives a server tens of them).
struct Ticks {
  long user = 0, system = 0;
};

Ticks ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  Ticks t;
  if (close == std::string::npos) return t;
  std::istringstream fields(line.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state … cmajflt
  fields >> t.user >> t.system;
  return t;
}

// taskset execs its command, so the child's pid is the server's.
struct Result {
  Figures f;
  double cpu_ms_per_minute = 0;
  double kernel_share = 0;  // of the streaming phase's CPU, 0..1
  long syscalls = -1;       // over the streaming phase; -1: not counted
};

// Whether perf can count system calls here (it needs the tracepoint and the right to use it).
bool perf_counts() {
  static const bool ok =
      std::system("perf stat -x, -e raw_syscalls:sys_enter -o /dev/null -- true "
                  ">/dev/null 2>&1") == 0;
  return ok;
}

// perf counting the system calls of every thread of `pid` until stop_counting().
struct SyscallCounter {
  pid_t perf = -1;
  std::string file;
};

SyscallCounter start_counting(pid_t pid) {
  SyscallCounter c;
  if (!perf_counts()) return c;
  c.file = (std::filesystem::temp_directory_path() /
            ("recap-bench-perf-" + std::to_string(::getpid()) + "-" + std::to_string(pid)))
               .string();
  c.perf = bench::launch({"perf", "stat", "-x,", "-e", "raw_syscalls:sys_enter", "-o", c.file,
                          "-p", std::to_string(pid)},
                         nullptr);
  // perf attaches within a few ms of its start; the stream's connections come later still.
  ::usleep(300'000);
  return c;
}

long stop_counting(SyscallCounter& c) {
  if (c.perf < 0) return -1;
  ::kill(c.perf, SIGINT);
  ::waitpid(c.perf, nullptr, 0);
  std::ifstream in(c.file);
  std::string line;
  long count = -1;
  while (std::getline(in, line)) {
    if (line.find("raw_syscalls:sys_enter") != std::string::npos && !line.empty() &&
        std::isdigit(static_cast<unsigned char>(line[0]))) {
      count = std::atol(line.c_str());
    }
  }
  std::filesystem::remove(c.file);
  return count;
}

net::awaitable<bool> reachable(int port) {
  for (int i = 0; i < 400; ++i) {
    try {
      net::ClientRequest req;
      req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
      req.timeout = 500ms;
      co_await net::http_client().fetch(req);
      co_return true;
    } catch (const std::exception&) {
    }
    asio::steady_timer t(co_await asio::this_coro::executor, 25ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return false;
}

Result measure_server(const std::vector<std::string>& argv, int port, const char* cwd) {
  const pid_t pid = bench::launch(argv, cwd);
  Result r;
  if (run(reachable(port))) {
    const std::string base = "ws://127.0.0.1:" + std::to_string(port) + "/ws/recap/";
    SyscallCounter counter = start_counting(pid);
    const auto before = cpu_ns(pid);
    const Ticks t0 = ticks(pid);
    r.f = run(stream({base + "mic?recap_id=33333333-3333-4333-8333-333333333333",
                      base + "system?recap_id=33333333-3333-4333-8333-333333333333"},
                     2));
    const auto after = cpu_ns(pid);
    const Ticks t1 = ticks(pid);
    r.syscalls = stop_counting(counter);
    if (before < 0 || after < 0) r.f.ok = false;  // unreadable: the round fails, no zero printed
    r.cpu_ms_per_minute = static_cast<double>(after - before) / 1e6;  // one minute per channel
    const long user = t1.user - t0.user, system = t1.system - t0.system;
    if (user + system > 0) r.kernel_share = static_cast<double>(system) / (user + system);
  }
  // Killed outright: the figures are taken, and a graceful stop of the reference would wait about
  // 30 s for closing handshakes with the sink, which does not answer while this loop is stopped.
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return r;
}

// The median and the spread of one figure over the rounds.
struct Spread {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  std::string text(int decimals) const {
    auto w = v;
    std::sort(w.begin(), w.end());
    char out[96];
    std::snprintf(out, sizeof out, "%.*f (%.*f-%.*f)", decimals, w[w.size() / 2], decimals,
                  w.front(), decimals, w.back());
    return out;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "serve") return serve(std::atoi(argv[2]), argv[3]);
  const int fast_rounds = argc >= 2 ? std::max(1, std::atoi(argv[1])) : kRounds;
  const int real_rounds = argc >= 3 ? std::max(0, std::atoi(argv[2])) : kRealRounds;
  spdlog::set_level(spdlog::level::warn);
  char self[4096];
  const auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';
  // The server under test on the first of our cores, the capture and the sink on the others.
  const std::string core = bench::server_core();

  net::App sink_app;
  net::Router r;
  r.websocket("/voice/dictation/{org}/{user}", sink_handler);
  sink_app.include(r);
  net::Server sink_server(net::io(), sink_app);
  const auto sink_port = sink_server.listen("127.0.0.1", 0);
  sink_server.start();
  const std::string sink_url =
      "ws://127.0.0.1:" + std::to_string(sink_port) + "/voice/dictation/org/user?language=fr";
  ::setenv("RECAP_BENCH_DICTATION_URL", sink_url.c_str(), 1);

  const auto run_build = [&](const std::string& exe) {
    const int port = bench::free_port();
    return measure_server(
        {"taskset", "-c", core, exe, "serve", std::to_string(port), sink_url}, port, nullptr);
  };
  const char* other = std::getenv("RECAP_BENCH_OTHER");
  const auto run_reference = [&] {
    const int port = bench::free_port();
    return measure_server(
        {"taskset", "-c", core, "/usr/bin/python3", "-m", "uvicorn", "server:app", "--host",
         "127.0.0.1", "--port", std::to_string(port), "--log-level", "warning", "--no-access-log",
         "--loop", "uvloop", "--http", "httptools"},
        port, HALVO_BENCH_REFERENCE_DIR);
  };

  const auto run_floor = [&] {
    const int port = bench::free_port();
    return measure_server({"taskset", "-c", core, HALVO_BENCH_RELAY_FLOOR, "serve",
                           std::to_string(port), sink_url},
                          port, nullptr);
  };
  constexpr double kStreamFrames = 2.0 * kFrames;
  // System calls per relayed frame, as text ("-" when not counted).
  const auto per_frame = [&](const Result& r) {
    if (r.syscalls < 0) return std::string("-");
    char out[32];
    std::snprintf(out, sizeof out, "%.2f", static_cast<double>(r.syscalls) / kStreamFrames);
    return std::string(out);
  };

  // The rounds at one pace, with their summary; 0, or 1 when a measurement failed.
  const auto run_rounds = [&](std::chrono::milliseconds pace, int rounds) {
    g_pace = pace;
    const char* pace_text = pace == kRealPace ? "real time" : "10x real time";
    std::printf("recap relay: 2 streams x %d frames of %zu bytes at %s, %d rounds, "
                "server on core %s\n",
                kFrames, kFrameBytes, pace_text, rounds, core.c_str());
    Spread ours_p50, ours_p99, ours_cpu, ours_kernel, ref_p50, ref_p99, ref_cpu, ref_kernel, ratio;
    Spread other_p99, other_cpu, other_kernel, ours_to_other;
    Spread floor_p50, floor_p99, floor_cpu, ours_to_floor, ours_calls, ref_calls, floor_calls;
    for (int round = 1; round <= rounds; ++round) {
      const Figures direct = run(stream({sink_url, sink_url}, 2));
      // The servers take turns going first, so that a change of load during a round weighs on
      // them alike.
      Result ours, ref, floor, alt;
      if (round % 2 == 1) {
        ours = run_build(self);
        ref = run_reference();
        floor = run_floor();
        if (other) alt = run_build(other);
      } else {
        if (other) alt = run_build(other);
        floor = run_floor();
        ref = run_reference();
        ours = run_build(self);
      }
      if (other && !alt.f.ok) {
        std::printf("round %d: measurement of %s incomplete\n", round, other);
        return 1;
      }
      if (!direct.ok || !ours.f.ok || !ref.f.ok || !floor.f.ok) {
        std::printf("round %d: measurement incomplete (direct %s, ours %s, reference %s, floor "
                    "%s)\n",
                    round, direct.ok ? "ok" : "failed", ours.f.ok ? "ok" : "failed",
                    ref.f.ok ? "ok" : "failed", floor.f.ok ? "ok" : "failed");
        return 1;
      }
      ours_p50.add(ours.f.p50_us - direct.p50_us);
      ours_p99.add(ours.f.p99_us - direct.p99_us);
      ours_cpu.add(ours.cpu_ms_per_minute);
      ours_kernel.add(100 * ours.kernel_share);
      ref_p50.add(ref.f.p50_us - direct.p50_us);
      ref_p99.add(ref.f.p99_us - direct.p99_us);
      ref_cpu.add(ref.cpu_ms_per_minute);
      ref_kernel.add(100 * ref.kernel_share);
      ratio.add(ref.cpu_ms_per_minute / ours.cpu_ms_per_minute);
      floor_p50.add(floor.f.p50_us - direct.p50_us);
      floor_p99.add(floor.f.p99_us - direct.p99_us);
      floor_cpu.add(floor.cpu_ms_per_minute);
      ours_to_floor.add(ours.cpu_ms_per_minute / floor.cpu_ms_per_minute);
      if (ours.syscalls >= 0 && ref.syscalls >= 0 && floor.syscalls >= 0) {
        ours_calls.add(static_cast<double>(ours.syscalls) / kStreamFrames);
        ref_calls.add(static_cast<double>(ref.syscalls) / kStreamFrames);
        floor_calls.add(static_cast<double>(floor.syscalls) / kStreamFrames);
      }
      std::printf(
          "round %d: loop-back p50 %.0f us p99 %.0f us | backend adds p50 %.0f us p99 %.0f us, "
          "CPU %.1f ms per call minute (%.0f %% in the kernel) | reference adds p50 %.0f us p99 "
          "%.0f us, CPU %.1f ms (%.0f %% in the kernel) | CPU ratio %.1fx\n",
          round, direct.p50_us, direct.p99_us, ours.f.p50_us - direct.p50_us,
          ours.f.p99_us - direct.p99_us, ours.cpu_ms_per_minute, 100 * ours.kernel_share,
          ref.f.p50_us - direct.p50_us, ref.f.p99_us - direct.p99_us, ref.cpu_ms_per_minute,
          100 * ref.kernel_share, ref.cpu_ms_per_minute / ours.cpu_ms_per_minute);
      std::printf("round %d: floor adds p50 %.0f us p99 %.0f us, CPU %.1f ms (%.0f %% in the "
                  "kernel) | CPU ours / floor %.2f | system calls per frame: backend %s, "
                  "reference %s, floor %s\n",
                  round, floor.f.p50_us - direct.p50_us, floor.f.p99_us - direct.p99_us,
                  floor.cpu_ms_per_minute, 100 * floor.kernel_share,
                  ours.cpu_ms_per_minute / floor.cpu_ms_per_minute, per_frame(ours).c_str(),
                  per_frame(ref).c_str(), per_frame(floor).c_str());
      if (other) {
        other_p99.add(alt.f.p99_us - direct.p99_us);
        other_cpu.add(alt.cpu_ms_per_minute);
        other_kernel.add(100 * alt.kernel_share);
        ours_to_other.add(ours.cpu_ms_per_minute / alt.cpu_ms_per_minute);
        std::printf("round %d: other build adds p50 %.0f us p99 %.0f us, CPU %.1f ms (%.0f %% in the "
                    "kernel) | CPU ours / other %.2f\n",
                    round, alt.f.p50_us - direct.p50_us, alt.f.p99_us - direct.p99_us,
                    alt.cpu_ms_per_minute, 100 * alt.kernel_share,
                    ours.cpu_ms_per_minute / alt.cpu_ms_per_minute);
      }
      std::fflush(stdout);
    }
    std::printf("median (min-max) over %d rounds at %s:\n", rounds, pace_text);
    std::printf("  backend adds p50 %s us, p99 %s us; CPU %s ms per call minute, %s %% of it in "
                "the kernel\n",
                ours_p50.text(0).c_str(), ours_p99.text(0).c_str(), ours_cpu.text(1).c_str(),
                ours_kernel.text(0).c_str());
    std::printf("  reference adds p50 %s us, p99 %s us; CPU %s ms per call minute, %s %% of it in "
                "the kernel\n",
                ref_p50.text(0).c_str(), ref_p99.text(0).c_str(), ref_cpu.text(1).c_str(),
                ref_kernel.text(0).c_str());
    std::printf("  floor adds p50 %s us, p99 %s us; CPU %s ms per call minute\n",
                floor_p50.text(0).c_str(), floor_p99.text(0).c_str(), floor_cpu.text(1).c_str());
    std::printf("  CPU ratio %s\n", ratio.text(1).c_str());
    std::printf("  CPU ours / floor %s\n", ours_to_floor.text(2).c_str());
    if (!ours_calls.v.empty()) {
      std::printf("  system calls per frame: backend %s, reference %s, floor %s\n",
                  ours_calls.text(2).c_str(), ref_calls.text(2).c_str(),
                  floor_calls.text(2).c_str());
    } else {
      std::printf("  system calls per frame: not counted (perf cannot count them here)\n");
    }
    if (other) {
      std::printf("  other build adds p99 %s us; CPU %s ms per call minute, %s %% of it in the "
                  "kernel; CPU ours / other %s\n",
                  other_p99.text(0).c_str(), other_cpu.text(1).c_str(), other_kernel.text(0).c_str(),
                  ours_to_other.text(2).c_str());
    }
    return 0;
  };
  int status = run_rounds(kRealPace / 10, fast_rounds);
  if (status == 0 && real_rounds > 0) status = run_rounds(kRealPace, real_rounds);
  sink_server.stop();
  return status;
}
