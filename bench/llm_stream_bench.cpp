// The model client's streaming path: what the backend adds between a gateway's first byte and
// the caller's first text piece, and the CPU the event loop spends per 1,000 streamed chunks.
// The gateway is a blocking loopback server on its own thread that answers every request with
// an OpenAI-style event stream; timestamps share one monotonic clock. The peer of each figure
// is a plain blocking socket reader on the same stream, measured in the same run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "net/runtime.h"
#include "vexo/llm/llm_client.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace json = boost::json;

constexpr int kLatencyRuns = 400;
constexpr int kStreamChunks = 100'000;
constexpr int kCpuRuns = 3;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Counts the calling thread's CPU time alone. The gateway runs on its own thread, so its work
// stays out of both figures; work a client did on another thread would be missed too.
std::int64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The content is pasted into the JSON unescaped, so callers must pass text without quotes,
// backslashes or line breaks. The blank line at the end closes the event.
std::string event(const std::string& content) {
  return "data: {\"id\":\"chatcmpl-bench\",\"object\":\"chat.completion.chunk\",\"created\":1,"
         "\"model\":\"bench\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"" +
         content + "\"},\"logprobs\":null,\"finish_reason\":null}]}\n\n";
}

// ---- The gateway ----

struct Gateway {
  int listen_fd = -1;
  int port = 0;
  int chunks = 1;                              // content events per answer
  std::atomic<std::int64_t> first_byte_ns{0};  // just before the answer's first byte went out
  std::thread thread;

  // The port is left at zero so that the kernel picks a free one, and getsockname reads it back
  // for the clients. The thread starts last, when listen_fd is set and connections can already
  // queue.
  void start() {
    listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    thread = std::thread([this] { serve(); });
  }

  // send may take only part of the bytes, so the loop goes on from the offset. MSG_NOSIGNAL turns
  // a closed connection into an error return; without it SIGPIPE would end the whole benchmark.
  static bool send_all(int fd, const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      const auto n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads one request (head and Content-Length body); false when the peer left.
  static bool read_request(int fd) {
    std::string buf;
    char tmp[4096];
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      const auto n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(n));
      head_end = buf.find("\r\n\r\n");
    }
    std::size_t length = 0;
    std::string lower = buf.substr(0, head_end);
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (auto at = lower.find("content-length:"); at != std::string::npos) {
      // 15 is the length of the header name with its colon; stoul skips the space and stops at the
      // line's end.
      length = std::stoul(lower.substr(at + 15));
    }
    // Waits for the whole body, because closing a socket with unread input can reset the
    // connection and lose the answer. The head of the request from peer_read ends at 62, so that
    // request is complete at 62 + 4 + 2 = 68 bytes.
    while (buf.size() < head_end + 4 + length) {
      const auto n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Takes one connection at a time and one request on each; later ones wait in the listen queue.
  // The loop ends when accept fails, which main brings about by shutting the listening socket
  // down.
  void serve() {
    while (true) {
      const int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (read_request(fd)) answer(fd);
      ::close(fd);
    }
  }

  void answer(int fd) {
    // No Content-Length is sent, so the close in serve marks the answer's end; peer_read reads
    // until then.
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
        "Connection: close\r\n\r\n";
    // Stamped before the send, so that no reader can see a byte earlier than this time.
    first_byte_ns = now_ns();
    if (!send_all(fd, head + event("Hel"))) return;
    std::string batch;
    // Starts at 1 because the first event went out with the head: with chunks = 8, 1 + 7 content
    // events are sent. The finish event has an empty delta, so it adds no text.
    for (int i = 1; i < chunks; ++i) {
      batch += event("lo w");
      if (batch.size() > 64 * 1024) {
        if (!send_all(fd, batch)) return;
        batch.clear();
      }
    }
    batch += "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
    batch += "data: [DONE]\n\n";
    send_all(fd, batch);
  }
};

// ---- The peer: a blocking reader of the same answer ----

struct PeerResult {
  std::int64_t first_ns = 0;  // first answer byte received
  std::int64_t cpu_ns = 0;
};

PeerResult peer_read(int port) {
  PeerResult r;
  const auto cpu0 = thread_cpu_ns();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const std::string req =
      "POST /v1/chat/completions HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}";
  Gateway::send_all(fd, req);
  char buf[65536];
  bool first = true;
  while (true) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (first) {
      r.first_ns = now_ns();
      first = false;
    }
  }
  ::close(fd);
  r.cpu_ns = thread_cpu_ns() - cpu0;
  return r;
}

// ---- Our client ----

struct OursResult {
  std::int64_t first_ns = 0;  // first text piece handed to the caller
  std::int64_t cpu_ns = 0;
  std::size_t pieces = 0;
};

OursResult ours_stream(vexo::llm::OpenAIClient& client) {
  OursResult r;
  auto& io = net::io();
  // The closure is named because the coroutine reaches its captures through it; it must live until
  // the loop below has finished.
  auto task = [&]() -> net::awaitable<void> {
    vexo::llm::StreamRequest req;
    req.model = "bench";
    req.messages = json::array{json::object{{"role", "user"}, {"content", "hi"}}};
    co_await client.stream_with_tools(std::move(req),
                                      [&r](std::string_view) -> net::awaitable<bool> {
                                        // Stamps the first piece only but counts them all; main
                                        // checks the count of the long streams.
                                        if (r.pieces++ == 0) r.first_ns = now_ns();
                                        co_return true;
                                      });
  };
  const auto cpu0 = thread_cpu_ns();
  auto fut = boost::asio::co_spawn(io, task(), boost::asio::use_future);
  // A loop that ran out of work stays stopped, and without this run would return at once on the
  // second call.
  io.restart();
  io.run();
  // Rethrows whatever the stream threw, so that a request that ended in an exception does not pass
  // as a measurement.
  fut.get();
  r.cpu_ns = thread_cpu_ns() - cpu0;
  return r;
}

// Rounds to the nearest rank: three values at 0.5 give 0.5 * 2 + 0.5 = 1.5, cut to index 1, the
// middle one. The list must not be empty, since size() - 1 would wrap.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::warn);
  Gateway gw;
  gw.start();
  vexo::llm::OpenAIClient client("bench-key", "http://127.0.0.1:" + std::to_string(gw.port));

  // Time to first token.
  gw.chunks = 8;
  std::vector<double> ours_us, peer_us;
  for (int i = 0; i < 20; ++i) ours_stream(client);  // warm-up
  for (int i = 0; i < kLatencyRuns; ++i) {
    auto o = ours_stream(client);
    // first_byte_ns holds the latest answer's stamp alone, so it must be read before peer_read
    // starts another answer.
    ours_us.push_back(static_cast<double>(o.first_ns - gw.first_byte_ns) / 1000.0);
    auto p = peer_read(gw.port);
    peer_us.push_back(static_cast<double>(p.first_ns - gw.first_byte_ns) / 1000.0);
  }
  const double o50 = percentile(ours_us, 0.5), o99 = percentile(ours_us, 0.99);
  const double p50 = percentile(peer_us, 0.5), p99 = percentile(peer_us, 0.99);
  std::printf(
      "first byte -> first chunk (%d runs): ours p50 %.1f us p99 %.1f us; "
      "raw socket p50 %.1f us p99 %.1f us; added by the backend p99 %.1f us "
      "(goal < 1000 us); ratio p99 %.2f\n",
      kLatencyRuns, o50, o99, p50, p99, o99 - p99, o99 / std::max(p99, 0.001));

  // CPU per 1,000 chunks.
  gw.chunks = kStreamChunks;
  std::vector<double> ours_cpu, peer_cpu;
  for (int i = 0; i < kCpuRuns; ++i) {
    auto o = ours_stream(client);
    if (o.pieces != static_cast<std::size_t>(kStreamChunks)) {
      std::fprintf(stderr, "expected %d pieces, got %zu\n", kStreamChunks, o.pieces);
      return 1;
    }
    // Nanoseconds become microseconds, then are divided by 100 (100,000 chunks in thousands):
    // 50,000,000 ns give 500 us per 1,000 chunks.
    ours_cpu.push_back(static_cast<double>(o.cpu_ns) / 1000.0 / (kStreamChunks / 1000.0));
    auto p = peer_read(gw.port);
    peer_cpu.push_back(static_cast<double>(p.cpu_ns) / 1000.0 / (kStreamChunks / 1000.0));
  }
  const double oc = percentile(ours_cpu, 0.5), pc = percentile(peer_cpu, 0.5);
  std::printf(
      "CPU per 1,000 streamed chunks (median of %d streams of %d): ours %.0f us; "
      "raw socket %.0f us; ratio %.1f\n",
      kCpuRuns, kStreamChunks, oc, pc, oc / std::max(pc, 0.001));

  ::shutdown(gw.listen_fd, SHUT_RDWR);
  ::close(gw.listen_fd);
  // The shutdown makes the blocked accept fail, so that serve returns; the join then keeps gw
  // alive until its thread has left it.
  gw.thread.join();
  return 0;
}
