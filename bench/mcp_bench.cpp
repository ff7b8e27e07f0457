// The tool-call round trip of an MCP server's `echo`: through MCPManager::call_tool (our
// client on the loop) against a minimal blocking client written here, each talking to its own
// copy of the everything server of tests/mcp-servers. Over stdio (JSON lines on the pipes) and
// over streamable HTTP (the reference: one keep-alive connection, hand-written requests). Per
// transport: 5,000 sequential calls (p50, p99, our process's CPU per call), then rounds of 32
// calls in flight (the reference writes 32 requests, then reads the 32 answers).
// Goals: p50 within reference + 30 µs (stdio) / + 100 µs (HTTP), p99 within reference +
// 300 µs, at most 20 µs of our CPU per call, and 32 in flight at least 0.9 x the reference's
// calls per second.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <spdlog/spdlog.h>

#include "net/notice.h"
#include "net/runtime.h"
#include "process/spawn.h"
#include "vexo/mcp/mcp_manager.h"

namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// MCP_BENCH_CALLS replaces the count for a quick look.
const int kSequential = std::getenv("MCP_BENCH_CALLS") ? std::atoi(std::getenv("MCP_BENCH_CALLS")) : 5000;
// These calls run before the clock and the CPU reading start, so connection set-up and first-use
// costs stay out of the figures.
constexpr int kWarmup = 200;
constexpr int kInFlight = 32;
constexpr int kRounds = 100;

// Drives the loop from the calling thread until this one task is done. run_one() is used because
// run() would go on for as long as other work is pending, such as a connection that stays open
// between two tasks. An exception thrown in the task comes out of f.get().
template <class T>
T on_loop(boost::asio::awaitable<T> task) {
  auto& io = net::io();
  auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  // A loop that once ran out of work is marked stopped, and run_one() would then return at once
  // without doing anything.
  io.restart();
  while (f.wait_for(0s) != std::future_status::ready) io.run_one();
  return f.get();
}

// User and system time of this process over all its threads. RUSAGE_SELF leaves out child
// processes, so the CPU of the node servers is not charged to the client.
double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figures {
  double p50_us = 0, p99_us = 0, cpu_us = 0, burst_per_s = 0;
};

// Takes a copy so that the caller's samples keep their order. The index is cut down, not
// interpolated: for 5,000 samples p50 reads v[2499] and p99 reads v[4949]. The vector must not be
// empty, since size() - 1 would wrap round.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// The sequential run's figures: its latencies and the CPU since `cpu0`.
Figures sequential(const std::vector<double>& lat, double cpu0) {
  Figures f;
  // The CPU clock is read first, so the two sorts below are not charged to the calls. The division
  // takes it that exactly kSequential calls ran since cpu0: 0.1 s over 5,000 calls gives 20 µs.
  f.cpu_us = (cpu_seconds() - cpu0) / kSequential * 1e6;
  f.p50_us = percentile(lat, 0.5);
  f.p99_us = percentile(lat, 0.99);
  return f;
}

// Both sides send these arguments: ours() parses them, call_line() pastes the text into its
// request as it is. It must stay a valid JSON object, and the checks for "Echo: benchmark" depend
// on its message.
const std::string kEcho = R"({"message":"benchmark"})";

// ---- ours ----

boost::asio::awaitable<Figures> ours(std::string server) {
  auto& m = vexo::mcp::get_mcp_manager();
  const json::object args = json::parse(kEcho).as_object();
  for (int i = 0; i < kWarmup; ++i) co_await m.call_tool(server, "echo", args);
  std::vector<double> lat;
  lat.reserve(kSequential);
  const double cpu0 = cpu_seconds();
  for (int i = 0; i < kSequential; ++i) {
    const auto t0 = Clock::now();
    const std::string r = co_await m.call_tool(server, "echo", args);
    if (i % 1000 == 999) std::fprintf(stderr, "%s: %d calls\n", server.c_str(), i + 1);
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    // Compared after the latency is stored, so the check costs no measured time. A wrong answer
    // ends the whole run through on_loop().
    if (r != "Echo: benchmark") throw std::runtime_error("unexpected answer: " + r);
  }
  Figures f = sequential(lat, cpu0);

  const auto b0 = Clock::now();
  for (int round = 0; round < kRounds; ++round) {
    // Counts the calls of this round still open. A plain int is enough because on_loop() resumes
    // everything on one thread; each completion handler shares ownership of it and of the notice.
    auto left = std::make_shared<int>(kInFlight);
    auto ex = co_await boost::asio::this_coro::executor;
    auto done = std::make_shared<net::Notice>(ex);
    for (int i = 0; i < kInFlight; ++i) {
      // The handler takes the exception and ignores it, so a failed call counts down as well and
      // the round cannot wait for it for ever. The next round starts only when all 32 are back,
      // which also keeps `args` alive while calls use it.
      boost::asio::co_spawn(ex, m.call_tool(server, "echo", args), [left, done](std::exception_ptr, std::string) {
        if (--*left == 0) done->fire();
      });
    }
    while (*left > 0) co_await done->wait();
  }
  // 100 rounds of 32 are 3,200 calls; done in 0.8 s they give 4,000 calls per second.
  f.burst_per_s = kRounds * kInFlight / std::chrono::duration<double>(Clock::now() - b0).count();
  co_return f;
}

// ---- the reference: blocking, over the pipes ----

std::string call_line(int id) {
  // The final newline is the message delimiter of the stdio transport. The HTTP side removes it
  // again, since Content-Length frames the body there.
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"echo","arguments":)" + kEcho + "}}\n";
}

// The client's ends of the server's pipes. `buf` keeps what a read brought beyond the current
// line, because in a burst one read can return several answers.
struct Pipes {
  halvo::process::Child child;
  std::string buf;

  // A write may take only part of the data, so it goes on from `done`. With SIGPIPE ignored in
  // main(), a server that has gone shows up here as an error and an exception instead of ending
  // the process.
  void write_all(const std::string& s) {
    for (std::size_t done = 0; done < s.size();) {
      const ssize_t n = ::write(child.in.get(), s.data() + done, s.size() - done);
      if (n <= 0) throw std::runtime_error("write failed");
      done += static_cast<std::size_t>(n);
    }
  }
  // Looks in the buffer before reading: an answer that came with an earlier one would otherwise
  // leave read() blocked with nothing more to come. With "a\nb" buffered it returns "a" and keeps
  // "b" as the start of the next line.
  std::string line() {
    for (;;) {
      const auto nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return l;
      }
      char chunk[65536];
      const ssize_t n = ::read(child.out.get(), chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("server ended");
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }
};

Figures reference_stdio() {
  halvo::process::Spec spec;
  spec.argv = {"node", HALVO_MCP_EVERYTHING, "stdio"};
  spec.env = halvo::process::Environment::current();
  spec.in = halvo::process::Stream::pipe();
  spec.out = halvo::process::Stream::pipe();
  // Nobody reads the server's stderr here; as an unread pipe it could fill up and stall the
  // server.
  spec.err = halvo::process::Stream::null();
  Pipes p{halvo::process::spawn(spec), {}};
  p.write_all(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"ref","version":"1"}}})"
              "\n");
  // The handshake has an order: the answer to initialize is awaited before the initialized
  // notification goes out. That notification has no id and gets no answer, so no line is read for
  // it.
  p.line();
  p.write_all(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
              "\n");
  // Id 0 belongs to initialize. The counter runs on through warm-up, sequential calls and bursts,
  // so no id is used twice on this connection.
  int id = 1;
  for (int i = 0; i < kWarmup; ++i) {
    p.write_all(call_line(id++));
    p.line();
  }
  std::vector<double> lat;
  const double cpu0 = cpu_seconds();
  for (int i = 0; i < kSequential; ++i) {
    const auto t0 = Clock::now();
    p.write_all(call_line(id++));
    p.line();
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Figures f = sequential(lat, cpu0);
  const auto b0 = Clock::now();
  for (int round = 0; round < kRounds; ++round) {
    std::string batch;
    for (int i = 0; i < kInFlight; ++i) batch += call_line(id++);
    // The whole batch is written before anything is read. At about 111 bytes a line it is some 3.5
    // KB, well below the default 64 KB of a Linux pipe, so the write does not depend on the
    // answers being read.
    p.write_all(batch);
    // Counts lines and does not compare ids, so the 32 answers may arrive in any order.
    for (int i = 0; i < kInFlight; ++i) p.line();
  }
  f.burst_per_s = kRounds * kInFlight / std::chrono::duration<double>(Clock::now() - b0).count();
  p.child.in = halvo::process::Fd();
  ::kill(-p.child.pid, SIGTERM);
  ::waitpid(p.child.pid, nullptr, 0);
  return f;
}

// ---- the reference: blocking, one keep-alive connection ----

struct Http {
  // -1 until connect_to() makes a socket. There is no destructor: whoever uses the struct closes
  // the descriptor, also after a failed connect, which leaves it open.
  int fd = -1;
  int port = 0;
  // Empty until an answer carries a session header. From then on request() adds the session and
  // protocol version headers, which is why initialize goes out without them.
  std::string session;
  // Bytes received but not yet used. With several requests under way, the start of the next answer
  // may already be here when one ends.
  std::string buf;

  void connect_to() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
    // Without TCP_NODELAY the kernel may hold back a small segment until earlier data is
    // acknowledged, and that delay would count as latency.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  std::string request(const std::string& body) const {
    // The streamable HTTP transport asks clients to accept both plain JSON and an event stream;
    // the server picks which one it answers with.
    std::string r = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                    "Accept: application/json, text/event-stream\r\n";
    if (!session.empty()) r += "Mcp-Session-Id: " + session + "\r\nMCP-Protocol-Version: 2025-06-18\r\n";
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return r;
  }
  void send(const std::string& s) const {
    for (std::size_t done = 0; done < s.size();) {
      const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
      if (n <= 0) throw std::runtime_error("write failed");
      done += static_cast<std::size_t>(n);
    }
  }
  void fill() {
    char chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) throw std::runtime_error("connection ended");
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  // One answer's body (Content-Length or chunked); its session header kept.
  std::string response() {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) fill();
    std::string head = buf.substr(0, end);
    buf.erase(0, end + 4);
    // Header names are matched in a lowered copy. It has the same length as `head`, so positions
    // found in it also hold in the original, from which the session id is taken with its case
    // intact.
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (const auto at = lower.find("mcp-session-id:"); at != std::string::npos) {
      const auto eol = head.find("\r\n", at);
      // 15 is the length of "mcp-session-id:". If this is the last header, eol is npos, and substr
      // cuts the huge count at the end of the head. The blanks before the value go in the next
      // step.
      session = head.substr(at + 15, eol - at - 15);
      session.erase(0, session.find_first_not_of(' '));
    }
    std::string body;
    if (const auto at = lower.find("content-length:"); at != std::string::npos) {
      // "content-length:" is 15 characters long too; stoul skips the blank after it and stops at
      // the line's end.
      const std::size_t n = std::stoul(head.substr(at + 15));
      while (buf.size() < n) fill();
      body = buf.substr(0, n);
      buf.erase(0, n);
    } else if (lower.find("transfer-encoding: chunked") != std::string::npos) {
      // Each chunk is a hexadecimal size line, the data and a CRLF. For "1a" the size is 26 and
      // eol is 2, so 2 + 2 + 26 + 2 = 32 bytes must be there before the chunk is taken. The chunk
      // of size 0 ends the body, and its own CRLF is removed too, which leaves the buffer at the
      // next answer.
      for (;;) {
        std::size_t eol;
        while ((eol = buf.find("\r\n")) == std::string::npos) fill();
        const std::size_t n = std::stoul(buf.substr(0, eol), nullptr, 16);
        while (buf.size() < eol + 2 + n + 2) fill();
        body += buf.substr(eol + 2, n);
        buf.erase(0, eol + 2 + n + 2);
        if (n == 0) break;
      }
    }
    // Empty when the head announces neither a length nor chunks.
    return body;
  }
};

Figures reference_http(int port) {
  Http h;
  h.port = port;
  h.connect_to();
  h.send(h.request(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"ref","version":"1"}}})"));
  h.response();
  h.send(h.request(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
  // Over HTTP even a notification gets a response. It has to be read off, or each later response()
  // would return the answer to the request before.
  h.response();
  int id = 1;
  // Builds the next call with a fresh id, without the newline that only the stdio framing needs.
  const auto one = [&] {
    std::string body = call_line(id++);
    body.pop_back();
    return h.request(body);
  };
  for (int i = 0; i < kWarmup; ++i) {
    h.send(one());
    h.response();
  }
  std::vector<double> lat;
  const double cpu0 = cpu_seconds();
  for (int i = 0; i < kSequential; ++i) {
    const auto t0 = Clock::now();
    h.send(one());
    const std::string body = h.response();
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (body.find("Echo: benchmark") == std::string::npos) throw std::runtime_error("unexpected answer: " + body);
  }
  Figures f = sequential(lat, cpu0);
  const auto b0 = Clock::now();
  for (int round = 0; round < kRounds; ++round) {
    std::string batch;
    for (int i = 0; i < kInFlight; ++i) batch += one();
    // The 32 requests are pipelined on one connection. HTTP/1.1 answers them in the order sent, so
    // 32 calls of response() take exactly this batch off the connection.
    h.send(batch);
    for (int i = 0; i < kInFlight; ++i) h.response();
  }
  f.burst_per_s = kRounds * kInFlight / std::chrono::duration<double>(Clock::now() - b0).count();
  ::close(h.fd);
  return f;
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which lets the kernel choose an unused one; getsockname() then tells which.
  // The socket is closed so that the server can bind the port itself.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A copy of the server in streamableHttp mode, once it accepts connections.
halvo::process::Child http_server(int port) {
  halvo::process::Spec spec;
  spec.argv = {"node", HALVO_MCP_EVERYTHING, "streamableHttp"};
  spec.env = halvo::process::Environment::current();
  spec.env.set("PORT", std::to_string(port));
  spec.out = halvo::process::Stream::null();
  spec.err = halvo::process::Stream::null();
  auto child = halvo::process::spawn(spec);
  // Up to 600 tries with 50 ms between them, so about 30 s for node to start. Each try uses a new
  // Http, hence a new socket.
  for (int i = 0; i < 600; ++i) {
    Http probe;
    probe.port = port;
    try {
      probe.connect_to();
      ::close(probe.fd);
      return child;
    } catch (const std::exception&) {
      ::usleep(50'000);
    }
    // Reached only after a failed try. connect_to() throws with its socket still open, and it
    // would leak once per try.
    if (probe.fd >= 0) ::close(probe.fd);
  }
  throw std::runtime_error("the streamableHttp server did not start");
}

// Only the p50 slack differs between transports. With a reference p50 of 200 µs and a slack of 30,
// up to 230 µs counts as met.
void report(const char* transport, const Figures& o, const Figures& r, double p50_slack) {
  const bool p50 = o.p50_us <= r.p50_us + p50_slack;
  const bool p99 = o.p99_us <= r.p99_us + 300;
  const bool cpu = o.cpu_us <= 20;
  const bool burst = o.burst_per_s >= 0.9 * r.burst_per_s;
  std::printf("%s: p50 %.0f µs (reference %.0f, goal +%.0f: %s), p99 %.0f µs (reference %.0f, goal +300: %s), "
              "CPU %.1f µs/call (reference %.1f, goal <= 20: %s), 32 in flight %.0f calls/s (reference %.0f, ratio %.2f, goal >= 0.9: %s)\n",
              transport, o.p50_us, r.p50_us, p50_slack, p50 ? "met" : "missed", o.p99_us, r.p99_us,
              p99 ? "met" : "missed", o.cpu_us, r.cpu_us, cpu ? "met" : "missed", o.burst_per_s, r.burst_per_s,
              o.burst_per_s / r.burst_per_s, burst ? "met" : "missed");
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::warn);
  ::signal(SIGPIPE, SIG_IGN);
  // The same manager that ours() asks for, so a server added here under a name can be called there
  // by that name.
  auto& m = vexo::mcp::get_mcp_manager();
  vexo::mcp::MCPServerConfig stdio;
  stdio.command = {"node", HALVO_MCP_EVERYTHING, "stdio"};
  if (on_loop(m.add_server("stdio", stdio)) != "connected") {
    std::fprintf(stderr, "the stdio server did not connect\n");
    return 1;
  }
  const Figures ours_stdio = on_loop(ours("stdio"));
  std::fprintf(stderr, "stdio through the manager done\n");
  // The measurements run one after the other, so the two clients never compete for the CPU while
  // they are timed.
  const Figures ref_stdio = reference_stdio();
  std::fprintf(stderr, "stdio reference done\n");

  const int port_ours = free_port();
  auto server_ours = http_server(port_ours);
  vexo::mcp::MCPServerConfig http;
  http.type = "streamable_http";
  http.url = "http://127.0.0.1:" + std::to_string(port_ours) + "/mcp";
  if (on_loop(m.add_server("http", http)) != "connected") {
    std::fprintf(stderr, "the HTTP server did not connect\n");
    return 1;
  }
  const Figures ours_http = on_loop(ours("http"));
  std::fprintf(stderr, "HTTP through the manager done\n");
  const int port_ref = free_port();
  auto server_ref = http_server(port_ref);
  const Figures ref_http = reference_http(port_ref);

  // The manager closes down while the HTTP servers are still running; they are signalled and
  // reaped afterwards.
  on_loop(m.shutdown());
  for (auto* c : {&server_ours, &server_ref}) {
    ::kill(-c->pid, SIGTERM);
    ::waitpid(c->pid, nullptr, 0);
  }
  // A missed goal is reported, not a failure: the run fails only when it cannot run.
  report("stdio", ours_stdio, ref_stdio, 30);
  report("streamable HTTP", ours_http, ref_http, 100);
  return 0;
}
