// Event-hub fan-out: broadcast rate and delivery latency to 10 windows (real WebSocket clients
// on loopback), for our hub and for the FastAPI reference, measured in the same run. The
// reference runs as uvicorn runs it in production (uvloop and httptools), and once more on the
// plain asyncio loop for history. Each message carries a pad of 200 bytes. The windows' own CPU
// during the unpaced burst is printed beside each rate: a generator near a whole core limits the
// figure, and the line says so.
//
//   hub_bench              runs both servers as child processes and prints the figures
//   hub_bench serve PORT   our server: /ws, plus the bench routes that start a burst
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <spdlog/spdlog.h>

#include "child_process.h"
#include "net/app.h"
#include "net/client.h"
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

// ---- The windows ----

struct Window {
  net::WebSocketPtr ws;
  int received = 0;
  std::int64_t last_ns = 0;
  std::vector<double> latencies_ms;
};

// The stamp of a bench message (both servers write it as {"type":"bench","seq":N,"t":T,...}),
// read without parsing the whole message: the windows share one core, and a full parse of every
// message by ten windows would make them the limit of the rate.
std::optional<std::int64_t> bench_stamp(std::string_view m) {
  if (m.find("\"type\":\"bench\"") == std::string_view::npos &&
      m.find("\"type\": \"bench\"") == std::string_view::npos)
    return std::nullopt;
  auto at = m.find("\"t\":");
  if (at == std::string_view::npos) return std::nullopt;
  at += 4;
  while (at < m.size() && m[at] == ' ') ++at;
  std::int64_t t = 0;
  const auto [end, ec] = std::from_chars(m.data() + at, m.data() + m.size(), t);
  if (ec != std::errc() || end == m.data() + at) return std::nullopt;
  return t;
}

net::awaitable<void> read_window(Window& w) {
  while (auto m = co_await w.ws->read()) {
    const auto recv = now_ns();
    const auto t = bench_stamp(m->data);
    if (!t) continue;
    ++w.received;
    w.last_ns = recv;
    w.latencies_ms.push_back(static_cast<double>(recv - *t) / 1e6);
  }
}

// This process's CPU time so far (the windows and their readers), in ns.
std::int64_t own_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct Figures {
  double rate = 0;    // broadcasts per second, each reaching all windows
  double generator = 0;  // the windows' CPU during the unpaced burst, in cores
  double p99_ms = 0;  // at kLatencyRate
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

net::awaitable<Figures> measure(int port) {
  Figures f;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  for (int i = 0; i < 3000 && co_await connections(base) < 0; ++i) co_await net::sleep_for(10ms);
  std::vector<Window> windows(kWindows);
  for (auto& w : windows) {
    w.ws = co_await net::ws_connect("ws://127.0.0.1:" + std::to_string(port) + "/ws");
    net::spawn("window", read_window(w));
  }
  for (int i = 0; i < 1000 && co_await connections(base) < kWindows; ++i) {
    co_await net::sleep_for(5ms);
  }
  auto all_received = [&](int n) {
    return [&windows, n] {
      return std::all_of(windows.begin(), windows.end(), [n](const Window& w) { return w.received >= n; });
    };
  };

  // Rate: one unpaced burst, from the request to the last delivery.
  const auto t0 = now_ns();
  const auto cpu0 = own_cpu_ns();
  co_await start_burst(base, kThroughputMessages, 0);
  if (!co_await wait_for(all_received(kThroughputMessages), 300s)) co_return f;
  f.generator = static_cast<double>(own_cpu_ns() - cpu0) / static_cast<double>(now_ns() - t0);
  std::int64_t last = 0;
  for (const auto& w : windows) last = std::max(last, w.last_ns);
  f.rate = kThroughputMessages / (static_cast<double>(last - t0) / 1e9);

  // Latency: a paced burst.
  for (auto& w : windows) {
    w.received = 0;
    w.latencies_ms.clear();
  }
  co_await start_burst(base, kLatencyMessages, kLatencyRate);
  if (!co_await wait_for(all_received(kLatencyMessages), 120s)) co_return f;
  std::vector<double> all;
  for (const auto& w : windows) all.insert(all.end(), w.latencies_ms.begin(), w.latencies_ms.end());
  std::sort(all.begin(), all.end());
  f.p99_ms = all[static_cast<std::size_t>(0.99 * static_cast<double>(all.size() - 1))];
  f.p50_ms = all[all.size() / 2];
  f.ok = true;
  for (auto& w : windows) co_await w.ws->close();
  co_return f;
}


Figures run_against(const std::vector<std::string>& server_argv, int port, const char* cwd) {
  const pid_t pid = bench::launch(server_argv, cwd);
  Figures f;
  asio::co_spawn(net::io(), measure(port), [&](std::exception_ptr e, Figures r) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::fprintf(stderr, "measurement failed: %s\n", ex.what());
      }
    } else {
      f = r;
    }
    net::io().stop();
  });
  net::io().restart();
  net::io().run();
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "serve") return serve(std::atoi(argv[2]));
  spdlog::set_level(spdlog::level::warn);
  char self[4096];
  const auto n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = '\0';

  // The server under test on the first of our cores, the windows on the others.
  const std::string core = bench::server_core();
  int port = bench::free_port();
  const Figures ours =
      run_against({"taskset", "-c", core, self, "serve", std::to_string(port)}, port, nullptr);
  // The bench's requests reuse one kept-alive connection across phases longer than uvicorn's
  // default 5 s keep-alive.
  const auto reference = [&](const char* loop, const char* http) {
    port = bench::free_port();
    return run_against({"taskset", "-c", core, "/usr/bin/python3", "-m", "uvicorn",
                        "hub_server:app", "--host", "127.0.0.1", "--port", std::to_string(port),
                        "--log-level", "warning", "--no-access-log", "--timeout-keep-alive",
                        "600", "--loop", loop, "--http", http},
                       port, HALVO_BENCH_REFERENCE_DIR);
  };
  const Figures fast = reference("uvloop", "httptools");
  const Figures plain = reference("asyncio", "h11");
  if (!ours.ok || !fast.ok || !plain.ok) {
    std::printf("hub fan-out: measurement incomplete (ours %s, uvloop reference %s, plain "
                "reference %s)\n",
                ours.ok ? "ok" : "failed", fast.ok ? "ok" : "failed", plain.ok ? "ok" : "failed");
    return 1;
  }
  const auto generator = [](const Figures& f) {
    char out[96];
    std::snprintf(out, sizeof out, "windows' CPU %.0f %% of a core%s", 100 * f.generator,
                  f.generator > 0.9 ? ", the generator limits this figure" : "");
    return std::string(out);
  };
  std::printf("hub fan-out to %d windows, unpaced, %d-byte pad: backend %.0f msg/s (%s)\n",
              kWindows, kPad, ours.rate, generator(ours).c_str());
  std::printf("  uvloop reference %.0f msg/s (%s), ratio %.1fx\n", fast.rate,
              generator(fast).c_str(), ours.rate / fast.rate);
  std::printf("  plain reference %.0f msg/s (%s), ratio %.1fx\n", plain.rate,
              generator(plain).c_str(), ours.rate / plain.rate);
  std::printf("delivery latency at %d msg/s: backend p50 %.3f ms p99 %.3f ms, uvloop reference "
              "p50 %.3f ms p99 %.3f ms, plain reference p50 %.3f ms p99 %.3f ms\n",
              kLatencyRate, ours.p50_ms, ours.p99_ms, fast.p50_ms, fast.p99_ms, plain.p50_ms,
              plain.p99_ms);
  return 0;
}
