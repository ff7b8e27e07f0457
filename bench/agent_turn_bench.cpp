// The agent's own cost of one chat turn: from the turn's start to its first display chunk, for
// a conversation of 5 and of 200 messages (prompt assembly, token estimates, history fitting and
// the summary-file check included), and the event loop's CPU per streamed chunk, each chunk
// classified and serialised as the event socket's chat_chunk. The model client is replaced by
// one that answers at once (the client's own streaming cost is llm_stream_bench's). The peer of
// the CPU figure is the same client's chunks serialised without a turn around them.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <spdlog/spdlog.h>

#include "loop_bench.h"
#include "net/runtime.h"
#include "vexo/agent/agent.h"
#include "vexo/agent/conversation_summaries.h"
#include "vexo/config/settings.h"

namespace {

namespace json = boost::json;
using bench::pct;
using bench::run;
using Clock = std::chrono::steady_clock;

constexpr int kLatencyRuns = 300;
constexpr int kStreamChunks = 200'000;

std::int64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A model client that answers at once with `chunks` pieces of text.
class InstantClient : public vexo::llm::LLMClient {
 public:
  int chunks = 1;
  net::awaitable<void> stream_with_tools(vexo::llm::StreamRequest, vexo::llm::TextSink sink) override {
    for (int i = 0; i < chunks; ++i) {
      if (!co_await sink("Bonjour, ")) co_return;
    }
  }
  net::awaitable<std::string> complete(std::string, json::array, double, int) override { co_return ""; }
};

json::array history(int n) {
  json::array out;
  for (int i = 0; i < n; ++i) {
    out.push_back(json::object{{"role", i % 2 ? "assistant" : "user"},
                               {"content", std::string(400, static_cast<char>('a' + i % 26))}});
  }
  return out;
}

net::awaitable<double> first_chunk_us(vexo::AgentContext& ctx) {
  vexo::Agent agent;
  const auto start = Clock::now();
  Clock::time_point first{};
  co_await agent.run(ctx, std::string("Bonjour"), [&](std::string_view c) -> net::awaitable<bool> {
    const std::string frame = json::serialize(json::object{{"type", "chat_chunk"}, {"content", c}});
    if (first == Clock::time_point{}) first = Clock::now();
    (void)frame;
    co_return false;  // the first chunk is all this measures
  });
  co_return std::chrono::duration<double, std::micro>(first - start).count();
}

net::awaitable<std::int64_t> stream_cpu(vexo::AgentContext& ctx, bool through_turn,
                                        std::shared_ptr<InstantClient> client) {
  std::size_t bytes = 0;
  auto sink = [&](std::string_view c) -> net::awaitable<bool> {
    bytes += json::serialize(json::object{{"type", "chat_chunk"}, {"content", c}}).size();
    co_return true;
  };
  const auto cpu0 = thread_cpu_ns();
  if (through_turn) {
    vexo::Agent agent;
    co_await agent.run(ctx, std::string("Bonjour"), sink);
  } else {
    vexo::llm::StreamRequest req;
    co_await client->stream_with_tools(std::move(req), sink);
  }
  const auto cpu = thread_cpu_ns() - cpu0;
  if (bytes == 0) std::puts("nothing streamed");
  co_return cpu;
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::warn);
  const auto dir = std::filesystem::temp_directory_path() / ("agent-turn-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "data");
  vexo::config::install_settings(vexo::config::Settings::build(
      vexo::config::EnvMap{{"HALVO_PHONE_DATA_PATH", (dir / "data").string()}}, dir / "program"));

  auto client = std::make_shared<InstantClient>();
  auto& services = vexo::turn_services();
  services.llm_client = [client](const std::string&) { return client; };
  // Signed out: the cloud answers nothing, as the fake gateway alone would.
  services.conversation_summaries = [](int) -> net::awaitable<std::string> {
    co_return std::string(vexo::kNoPreviousConversation);
  };

  for (const int n : {5, 200}) {
    std::vector<double> us;
    for (int i = 0; i < kLatencyRuns; ++i) {
      vexo::AgentContext ctx;
      ctx.sequence_id = "bench-" + std::to_string(n);
      ctx.messages = history(n);
      us.push_back(run(first_chunk_us(ctx)));
    }
    std::printf("turn start -> first chat_chunk, %3d messages: p50 %.0f us, p99 %.0f us\n", n,
                pct(us, 0.5), pct(us, 0.99));
  }

  client->chunks = kStreamChunks;
  vexo::AgentContext ctx;
  ctx.sequence_id = "bench-stream";
  const double turn_ns = static_cast<double>(run(stream_cpu(ctx, true, client))) / kStreamChunks;
  const double bare_ns = static_cast<double>(run(stream_cpu(ctx, false, client))) / kStreamChunks;
  std::printf("CPU per streamed chunk: through the turn %.2f us, chunks alone %.2f us, ratio %.1f\n",
              turn_ns / 1000, bare_ns / 1000, turn_ns / bare_ns);
  std::filesystem::remove_all(dir);
  return 0;
}
