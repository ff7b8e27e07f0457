// The costs of the assistant's background work, each beside its peer measured in the same run:
//  1. a background spawn of a stored profile to its first sequence_chunk on the event hub, with a
//     model that answers at once, against a plain turn's first chunk on the same history;
//  2. the job scheduler's lateness for 1,000 jobs over 10 s among 10,000 pending, against bare
//     asio::system_timers armed for the same instants on the same loop at the same time, and the
//     cost of a schedule plus a cancel;
//  3. the cron iterator's next match over a table of expressions and starts, against
//     python3-croniter's get_next on the same ones (and whether both agree);
//  4. a custom tool `echo {msg}` called by name, against starting /bin/sh -c 'echo x' and reading
//     its output directly.
// Run pinned: `taskset -c 6,7 background_bench`.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/system_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <spdlog/spdlog.h>

#include "loop_bench.h"
#include "net/runtime.h"
#include "net/websocket.h"
#include "process/spawn.h"
#include "vexo/agent/agent.h"
#include "vexo/agent/agent_manager.h"
#include "vexo/agent/background_tasks.h"
#include "vexo/agent/conversation_summaries.h"
#include "vexo/agent/cron.h"
#include "vexo/agent/scheduler.h"
#include "vexo/config/settings.h"
#include "vexo/hub/connection_manager.h"
#include "vexo/hub/sessions.h"
#include "vexo/tools/custom_tools.h"
#include "vexo/tools/dispatch.h"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using bench::pct;
using bench::run;
using Clock = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

constexpr int kSpawnRuns = 300;
constexpr int kPendingJobs = 10'000;
constexpr int kTimedJobs = 1'000;
constexpr auto kTimedSpan = std::chrono::seconds(10);
constexpr int kScheduleCancelRounds = 200'000;
constexpr int kCronRounds = 2'000;
constexpr int kNeverRounds = 200;
constexpr int kToolRuns = 300;

double us_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

// A model client that answers every stream at once with one piece of text.
class InstantClient : public vexo::llm::LLMClient {
 public:
  net::awaitable<void> stream_with_tools(vexo::llm::StreamRequest, vexo::llm::TextSink sink) override {
    co_await sink("Bonjour, voici le résumé.");
  }
  net::awaitable<std::string> complete(std::string, json::array, double, int) override { co_return ""; }
};

// A window of the event hub that notes when the first message of a kind reaches it.
class WindowProbe : public net::WebSocket {
 public:
  std::string prefix;  // the start of the serialised message looked for
  Clock::time_point first{};

  net::awaitable<std::optional<net::WsMessage>> read() override { co_return std::nullopt; }
  net::awaitable<bool> send_text(std::string text) override { co_return post_text(std::move(text)); }
  net::awaitable<bool> send_binary(std::string) override { co_return true; }
  bool post_text(std::string text) override {
    if (first == Clock::time_point{} && text.compare(0, prefix.size(), prefix) == 0) first = Clock::now();
    return true;
  }
  net::awaitable<void> close(int, std::string) override { co_return; }
  bool is_open() const override { return true; }
  std::optional<int> close_code() const override { return std::nullopt; }
  std::string close_reason() const override { return {}; }
  std::size_t queued() const override { return 0; }
};

const std::string kTask = "Résume la réunion de ce matin en trois points.";

net::awaitable<Clock::time_point> plain_turn_first_chunk(WindowProbe& window) {
  vexo::AgentContext ctx;
  ctx.sequence_id = vexo::new_uuid4();
  vexo::Agent agent;
  co_await agent.run(ctx, kTask, [&](std::string_view c) -> net::awaitable<bool> {
    window.post_text(json::serialize(json::object{
        {"type", "sequence_chunk"}, {"sequence_id", ctx.sequence_id}, {"chunk", c}}));
    co_return false;  // the first chunk is all this measures
  });
  co_return window.first;
}

void spawn_figure() {
  auto client = std::make_shared<InstantClient>();
  auto& services = vexo::turn_services();
  services.llm_client = [client](const std::string&) { return client; };
  services.conversation_summaries = [](int) -> net::awaitable<std::string> {
    co_return std::string(vexo::kNoPreviousConversation);
  };
  auto& manager = vexo::get_agent_manager();
  manager.create_profile(*vexo::profile_from_record(
      json::object{{"agent_id", "writer"}, {"name", "Écrivain"}, {"model", "m"}, {"temperature", 0.3}}));

  auto window = std::make_shared<WindowProbe>();
  window->prefix = R"({"type":"sequence_chunk")";
  vexo::ws_manager().connect(window);
  std::vector<double> spawned, plain;
  for (int i = 0; i < kSpawnRuns; ++i) {
    window->first = {};
    const auto start = Clock::now();
    const json::object answer = run(manager.spawn_agent("writer", kTask, std::nullopt));
    if (answer.at("status") != "running" || window->first == Clock::time_point{}) {
      std::fprintf(stderr, "spawn did not stream: %s\n", json::serialize(answer).c_str());
      std::exit(1);
    }
    spawned.push_back(us_between(start, window->first));

    window->first = {};
    const auto plain_start = Clock::now();
    plain.push_back(us_between(plain_start, run(plain_turn_first_chunk(*window))));
    vexo::sessions().clear();
  }
  vexo::ws_manager().disconnect(window);
  std::printf("spawn -> first sequence_chunk: p50 %.0f us, p99 %.0f us; plain turn -> first chunk: "
              "p50 %.0f us, p99 %.0f us; ratio p50 %.2f, p99 %.2f (goal <= 1.2)\n",
              pct(spawned, 0.5), pct(spawned, 0.99), pct(plain, 0.5), pct(plain, 0.99),
              pct(spawned, 0.5) / pct(plain, 0.5), pct(spawned, 0.99) / pct(plain, 0.99));
}

// Lateness in microseconds of kTimedJobs jobs spread over kTimedSpan from `t0` on the scheduler,
// and of bare system_timers armed for the same instants, both waiting on the loop at once.
std::pair<std::vector<double>, std::vector<double>> lateness(vexo::SchedulerManager& sched, Wall::time_point t0) {
  std::vector<double> ours, bare;
  ours.reserve(kTimedJobs);
  bare.reserve(kTimedJobs);
  for (int i = 0; i < kTimedJobs; ++i) {
    const auto at = t0 + kTimedSpan * i / kTimedJobs;
    sched.schedule_task(
        [&ours, &sched, at](json::object) -> net::awaitable<void> {
          ours.push_back(std::chrono::duration<double, std::micro>(Wall::now() - at).count());
          if (ours.size() == static_cast<std::size_t>(kTimedJobs)) sched.stop();
          co_return;
        },
        at, std::nullopt, "timed-" + std::to_string(i));
    boost::asio::co_spawn(
        net::io(),
        [&bare, at]() -> net::awaitable<void> {
          boost::asio::system_timer timer(co_await boost::asio::this_coro::executor);
          timer.expires_at(at);
          co_await timer.async_wait(boost::asio::use_awaitable);
          bare.push_back(std::chrono::duration<double, std::micro>(Wall::now() - at).count());
        },
        boost::asio::detached);
  }
  sched.start();
  net::io().restart();
  net::io().run();
  return {ours, bare};
}

void scheduler_figure() {
  vexo::SchedulerManager sched;
  const vexo::SchedulerJob nothing = [](json::object) -> net::awaitable<void> { co_return; };
  const auto far = Wall::now() + std::chrono::hours(1);
  for (int i = 0; i < kPendingJobs; ++i) {
    sched.schedule_task(nothing, far + std::chrono::milliseconds(i), std::nullopt, "pending-" + std::to_string(i));
  }
  const auto [ours, bare] = lateness(sched, Wall::now() + std::chrono::milliseconds(200));
  std::printf("scheduler lateness, %d jobs over %llds among %d pending: p50 %.0f us, p99 %.0f us; "
              "bare system_timer: p50 %.0f us, p99 %.0f us; p99 difference %.0f us (goal <= 200)\n",
              kTimedJobs, static_cast<long long>(kTimedSpan.count()), kPendingJobs, pct(ours, 0.5),
              pct(ours, 0.99), pct(bare, 0.5), pct(bare, 0.99), pct(ours, 0.99) - pct(bare, 0.99));

  // A schedule and its cancel among the pending jobs, with the scheduler running.
  sched.start();
  std::mt19937 rng(7);
  std::vector<Wall::time_point> times;
  for (int i = 0; i < 1024; ++i) times.push_back(far + std::chrono::milliseconds(rng() % kPendingJobs));
  const auto start = Clock::now();
  for (int i = 0; i < kScheduleCancelRounds; ++i) {
    const std::string id = sched.schedule_task(nothing, times[static_cast<std::size_t>(i) & 1023], std::nullopt, "probe");
    if (!sched.cancel_task(id)) std::exit(1);
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kScheduleCancelRounds;
  sched.stop();
  net::io().restart();
  net::io().run();
  std::printf("schedule + cancel at %zu pending: %.0f ns (goal < 2000)\n", sched.get_scheduled_tasks().size(), ns);
}

struct CronCase {
  const char* expression;
  Wall::time_point from;
};

// A UTC time from its fields.
Wall::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  using namespace std::chrono;
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

// The peer: croniter(expression, start in the local zone).get_next(datetime), repeated; prints
// one JSON line {"ns": [per call], "next": [Unix seconds]}.
// The peer, on the same cases in the local zone: "next" times get_next from the start on an
// iterator made once (set_current puts it back), "parsed" makes the iterator each time too;
// prints one JSON line {"next_ns": […], "parsed_ns": […], "next": [Unix seconds]}.
constexpr const char* kCroniterPeer = R"PY(
import json, sys, time
from datetime import datetime
from zoneinfo import ZoneInfo
from croniter import croniter
cases = json.load(open(sys.argv[1]))
rounds, zone = int(sys.argv[2]), ZoneInfo(sys.argv[3])
next_ns, parsed_ns, nexts = [], [], []
for expression, start in cases:
    begin = datetime.fromtimestamp(start, zone)
    it = croniter(expression, begin)
    nexts.append(int(it.get_next(datetime).timestamp()))
    t0 = time.perf_counter_ns()
    for _ in range(rounds):
        it.set_current(begin)
        it.get_next(datetime)
    next_ns.append((time.perf_counter_ns() - t0) / rounds)
    t0 = time.perf_counter_ns()
    for _ in range(rounds):
        croniter(expression, begin).get_next(datetime)
    parsed_ns.append((time.perf_counter_ns() - t0) / rounds)
print(json.dumps({"next_ns": next_ns, "parsed_ns": parsed_ns, "next": nexts}))
)PY";

json::object croniter_peer(const std::vector<CronCase>& cases, int rounds) {
  json::array input;
  for (const auto& c : cases) input.push_back(json::array{c.expression, Wall::to_time_t(c.from)});
  const fs::path dir = fs::temp_directory_path() / ("background-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "peer.py") << kCroniterPeer;
  std::ofstream(dir / "cases.json") << json::serialize(input);
  halvo::process::Spec spec;
  spec.argv = {"/usr/bin/python3", (dir / "peer.py").string(), (dir / "cases.json").string(),
               std::to_string(rounds), "Europe/Paris"};
  spec.env = halvo::process::Environment::current();
  const auto out = halvo::process::run_captured(spec, std::chrono::minutes(5));
  fs::remove_all(dir);
  if (out.exit_code != 0) {
    std::fprintf(stderr, "python3-croniter peer failed (%d): %s\n", out.exit_code, out.output.c_str());
    std::exit(1);
  }
  return json::parse(out.output).as_object();
}

void cron_figure() {
  // The cron iterator's own test table, in Paris.
  const std::vector<CronCase> cases = {
      {"*/15 * * * *", utc(2026, 1, 10, 9, 7, 30)},  {"*/15 * * * *", utc(2026, 1, 10, 9, 15)},
      {"0 9 * * mon-fri", utc(2026, 1, 10, 9, 0)},   {"0 9 * * MON-FRI", utc(2026, 1, 9, 7, 0)},
      {"0 0 1 * 1", utc(2026, 1, 10, 9, 0)},         {"0 0 1 * 1", utc(2026, 1, 26, 23, 30)},
      {"0 0 1,15 * *", utc(2026, 1, 10, 9, 0)},      {"59 23 31 12 *", utc(2026, 12, 31, 22, 59, 30)},
      {"59 23 31 12 *", utc(2026, 6, 1, 0, 0)},      {"0 0 29 2 *", utc(2026, 1, 10, 9, 0)},
      {"0 12 * * 7", utc(2026, 1, 10, 9, 0)},        {"0 12 * * 0", utc(2026, 1, 10, 9, 0)},
      {"0 12 * * 5-7", utc(2026, 1, 10, 12, 0)},     {"30 8 * jan,mar sat", utc(2026, 1, 31, 9, 0)},
      {"10/20 9 * * *", utc(2026, 1, 10, 8, 15)},    {"0 0-23/6 * * *", utc(2026, 1, 10, 9, 0)},
      {"30 2 * * *", utc(2026, 3, 28, 11, 0)},
  };
  std::vector<double> ours_next, ours_parsed;
  std::vector<long long> nexts;
  long long sink = 0;
  for (const auto& c : cases) {
    const auto cron = vexo::CronExpression::parse(c.expression);
    const auto next = cron->next_after(c.from);
    nexts.push_back(next ? static_cast<long long>(Wall::to_time_t(*next)) : -1);
    auto start = Clock::now();
    for (int r = 0; r < kCronRounds; ++r) sink += cron->next_after(c.from)->time_since_epoch().count();
    ours_next.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kCronRounds);
    start = Clock::now();
    for (int r = 0; r < kCronRounds; ++r) {
      sink += vexo::CronExpression::parse(c.expression)->next_after(c.from)->time_since_epoch().count();
    }
    ours_parsed.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kCronRounds);
  }
  if (sink == 42) std::puts("");
  const json::object peer = croniter_peer(cases, kCronRounds / 10);
  const auto numbers = [&](const char* key) {
    std::vector<double> out;
    for (const auto& v : peer.at(key).as_array()) out.push_back(v.to_number<double>());
    return out;
  };
  int agree = 0;
  std::string differ;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto theirs = peer.at("next").as_array()[i].to_number<long long>();
    if (theirs == nexts[i]) {
      ++agree;
    } else {
      differ += std::string(differ.empty() ? "" : "; ") + "\"" + cases[i].expression + "\" from " +
                std::to_string(Wall::to_time_t(cases[i].from)) + ": ours " + std::to_string(nexts[i]) +
                ", croniter " + std::to_string(theirs);
    }
  }
  const auto report = [&](const char* what, const std::vector<double>& ours, const std::vector<double>& theirs) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < cases.size(); ++i) ratios.push_back(theirs[i] / ours[i]);
    std::printf("cron %s, %zu cases: ours p50 %.2f us, max %.2f us; croniter p50 %.1f us; ratio p50 %.0f, "
                "min %.0f (goal >= 100)\n",
                what, cases.size(), pct(ours, 0.5) / 1000, pct(ours, 1) / 1000, pct(theirs, 0.5) / 1000,
                pct(ratios, 0.5), pct(ratios, 0));
  };
  report("next match", ours_next, numbers("next_ns"));
  report("parse + next match", ours_parsed, numbers("parsed_ns"));
  std::printf("%d of %zu cases agree with croniter%s%s\n", agree, cases.size(), differ.empty() ? "" : "; differ: ",
              differ.c_str());

  const auto never = vexo::CronExpression::parse("0 0 30 2 *");
  std::vector<double> never_us;
  for (int r = 0; r < kNeverRounds; ++r) {
    const auto start = Clock::now();
    if (never->next_after(utc(2026, 1, 10, 9, 0))) std::exit(1);
    never_us.push_back(us_between(start, Clock::now()));
  }
  std::printf("never-matching \"0 0 30 2 *\": p50 %.0f us, max %.0f us (goal < 1000)\n", pct(never_us, 0.5),
              pct(never_us, 1));
}

// Starts /bin/sh -c 'echo x', reads its output to the end and waits for it, as a caller would
// without the tool layer.
std::string bare_shell() {
  halvo::process::Spec spec;
  spec.argv = {"/bin/sh", "-c", "echo x"};
  spec.env = halvo::process::Environment::current();
  spec.out = halvo::process::Stream::pipe();
  auto child = halvo::process::spawn(spec);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(child.out.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  halvo::process::wait(child.pid);
  return out;
}

void custom_tool_figure() {
  vexo::tools::install_custom_tools();
  fs::create_directories(vexo::tools::custom_tools_dir());
  std::ofstream(vexo::tools::custom_tools_dir() / "echo_it.json")
      << R"({"tool_id": "echo_it", "description": "Echo", "command": "echo {msg}", )"
         R"("parameters": {"msg": {"description": "What to say"}}, "working_directory": null, "timeout": 60})";
  const json::object args{{"msg", "x"}};
  std::vector<double> tool, bare;
  for (int i = 0; i < kToolRuns; ++i) {
    auto ctx = vexo::tools::ToolContext::tunnel();
    const auto start = Clock::now();
    const std::string answer = run(vexo::tools::dispatch_tool(ctx, "echo_it", args));
    tool.push_back(us_between(start, Clock::now()));
    if (answer != "x") {
      std::fprintf(stderr, "echo_it answered %s\n", answer.c_str());
      std::exit(1);
    }
    const auto bare_start = Clock::now();
    if (bare_shell() != "x\n") std::exit(1);
    bare.push_back(us_between(bare_start, Clock::now()));
  }
  std::printf("custom tool echo_it: p50 %.0f us, p99 %.0f us; /bin/sh -c 'echo x' directly: p50 %.0f us, "
              "p99 %.0f us; ratio p50 %.2f (goal <= 1.3)\n",
              pct(tool, 0.5), pct(tool, 0.99), pct(bare, 0.5), pct(bare, 0.99), pct(tool, 0.5) / pct(bare, 0.5));
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::warn);
  ::setenv("TZ", "Europe/Paris", 1);  // the cron table's zone, before anything reads the zone
  ::tzset();
  const auto dir = fs::temp_directory_path() / ("background-bench-data-" + std::to_string(::getpid()));
  fs::create_directories(dir / "data");
  auto& settings = vexo::config::install_settings(vexo::config::Settings::build(
      vexo::config::EnvMap{{"HALVO_PHONE_DATA_PATH", (dir / "data").string()}}, dir / "program"));
  settings.ensure_data_directories();

  spawn_figure();
  scheduler_figure();
  cron_figure();
  custom_tool_figure();
  run(vexo::background_tasks().stop(std::chrono::milliseconds(100), std::chrono::seconds(1)));
  fs::remove_all(dir);
  return 0;
}
