// A real Server on a loop-back port, driven by a raw socket client so that every byte on the wire
// is the test's own (no client library normalises a path or hides a malformed answer).
#include "net/server.h"
#include "testing/log_capture.h"

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <spdlog/spdlog.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using net::Request;
using net::Response;

// A blocking client socket; every read gives up after 10 s so that a server fault fails the test
// instead of hanging it.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : RawClient(port, false) { connect(); }
  // The socket only; connect() later (when no descriptor may be taken any more, say).
  RawClient(std::uint16_t port, bool /*deferred*/) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  bool connect() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    return connected_;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // Ends our side of the stream, as a WebSocket client does after the closing handshake.
  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }
  // Holds what is sent back until the stream ends, so that the last bytes and the end of the
  // stream leave in one segment.
  void cork() {
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
  }

  void send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Receives more bytes into the buffer; false on end of stream, error or time-out.
  bool fill() {
    char buf[8192];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = n == 0;
      return false;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  // Everything up to and including `needle` (which must arrive), removed from the buffer.
  std::string take_until(std::string_view needle) {
    std::size_t pos;
    while ((pos = buffer_.find(needle)) == std::string::npos)
      if (!fill()) return {};
    std::string out = buffer_.substr(0, pos + needle.size());
    buffer_.erase(0, pos + needle.size());
    return out;
  }

  std::string take(std::size_t n) {
    while (buffer_.size() < n)
      if (!fill()) return {};
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }

  // True when the server closed the connection (no more bytes, end of stream).
  bool closed_by_peer() {
    while (fill()) {
    }
    return eof_;
  }

  std::string& buffer() { return buffer_; }

 private:
  std::uint16_t port_ = 0;
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buffer_;
};

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads one answer: status line, header fields, then a Content-Length or chunked body.
Reply read_reply(RawClient& c, bool head = false) {
  Reply r;
  std::string head_text = c.take_until("\r\n\r\n");
  if (head_text.size() < 12) return r;
  r.status = std::stoi(head_text.substr(9, 3));
  std::size_t pos = head_text.find("\r\n") + 2;
  while (pos < head_text.size() - 2) {
    auto end = head_text.find("\r\n", pos);
    auto line = head_text.substr(pos, end - pos);
    auto colon = line.find(':');
    r.headers[lower(line.substr(0, colon))] = line.substr(line.find_first_not_of(' ', colon + 1));
    pos = end + 2;
  }
  if (head || r.status == 101 || r.status == 204 || r.status == 304) return r;
  if (lower(r.header("transfer-encoding")) == "chunked") {
    for (;;) {
      std::string size_line = c.take_until("\r\n");
      if (size_line.empty()) break;
      std::size_t n = std::stoul(size_line, nullptr, 16);
      r.body += c.take(n);
      c.take(2);
      if (n == 0) break;
    }
  } else if (!r.header("content-length").empty()) {
    r.body = c.take(std::stoul(r.header("content-length")));
  }
  return r;
}

// ---- a minimal WebSocket client over RawClient

// One client frame: `first` is the FIN/RSV/opcode byte; masked as a client must, unless not.
std::string ws_frame(int first, std::string_view payload, bool masked = true) {
  std::string frame;
  frame += static_cast<char>(first);
  const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
  const char m = masked ? static_cast<char>(0x80) : 0;
  if (payload.size() < 126) {
    frame += static_cast<char>(m | static_cast<char>(payload.size()));
  } else {
    frame += static_cast<char>(m | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  }
  if (masked) frame.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    frame += static_cast<char>(payload[i] ^ (masked ? mask[i % 4] : 0));
  return frame;
}

void ws_send(RawClient& c, int opcode, std::string_view payload) {
  c.send(ws_frame(0x80 | opcode, payload));
}

std::string close_payload(int code, std::string_view reason = {}) {
  return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)} +
         std::string(reason);
}

struct Frame {
  int opcode = -1;
  std::string payload;
  // The status code of a Close frame (-1 when it has none).
  int close_code() const {
    if (payload.size() < 2) return -1;
    return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
  }
};

Frame ws_read(RawClient& c) {
  Frame f;
  std::string h = c.take(2);
  if (h.size() < 2) return f;
  f.opcode = h[0] & 0x0f;
  std::uint64_t len = static_cast<unsigned char>(h[1]) & 0x7f;
  if (len == 126) {
    std::string ext = c.take(2);
    len = (static_cast<unsigned char>(ext[0]) << 8) | static_cast<unsigned char>(ext[1]);
  } else if (len == 127) {
    std::string ext = c.take(8);
    len = 0;
    for (char b : ext) len = (len << 8) | static_cast<unsigned char>(b);
  }
  f.payload = c.take(len);
  return f;
}

// The next data or close frame: the server's keep-alive pings (after half the idle time-out of
// silence) may come before it when the machine is slow.
Frame ws_read_past_pings(RawClient& c) {
  Frame f = ws_read(c);
  while (f.opcode == 9) f = ws_read(c);
  return f;
}

std::string upgrade_request(std::string_view target) {
  return "GET " + std::string(target) +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

std::string get(std::string_view target, std::string_view extra = {}) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// A served file longer than one piece of the server's file reads, its bytes not all alike.
const std::string kLongFile = [] {
  std::string s;
  for (int i = 0; s.size() < 200'001; ++i) s += std::to_string(i) + ",";
  return s;
}();

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : work_(io_.get_executor()), gate_(io_, asio::steady_timer::time_point::max()) {}

  // Runs `f` on the server's loop and returns its result.
  template <class F>
  std::invoke_result_t<F> on_loop(F f) {
    std::packaged_task<std::invoke_result_t<F>()> task(std::move(f));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

  void SetUp() override {
    root_ = fs::temp_directory_path() / ("net_server_test_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "audio" / "sub");
    fs::create_directories(root_ / "audio2");
    std::ofstream(root_ / "audio" / "a.mp3") << "ID3data";
    std::ofstream(root_ / "audio" / "sub" / "b.txt") << "bee";
    std::ofstream(root_ / "audio" / "empty.wav");
    std::ofstream(root_ / "audio" / "long.wav") << kLongFile;
    std::ofstream(root_ / "secret.txt") << "secret";
    std::ofstream(root_ / "audio2" / "c.txt") << "sibling";
    fs::create_symlink("../secret.txt", root_ / "audio" / "link_out");
    fs::create_symlink("../audio2", root_ / "audio" / "link_dir_out");
    fs::create_symlink("a.mp3", root_ / "audio" / "link_in");

    app_.limits.max_body_bytes = 1024;
    app_.limits.max_header_bytes = 2048;
    app_.limits.header_timeout = std::chrono::milliseconds(300);
    app_.limits.body_timeout = std::chrono::milliseconds(300);
    app_.limits.ws_send_queue = 4;
    app_.limits.ws_idle_timeout = std::chrono::milliseconds(1000);
    app_.limits.ws_write_timeout = std::chrono::milliseconds(300);
    app_.limits.max_ws_message_bytes = 64u << 10;

    net::Router r;
    r.get("/hello",
          [](Request&) -> net::awaitable<Response> { co_return Response::text("hello"); });
    r.get("/nocontent", [](Request&) -> net::awaitable<Response> {
      co_return Response::text("dropped: a 204 has no body", 204);
    });
    r.post("/echo",
           [](Request& req) -> net::awaitable<Response> { co_return Response::text(req.body); });
    r.post("/small",
           [](Request& req) -> net::awaitable<Response> { co_return Response::text(req.body); })
        .body(8);
    r.post("/upload", [this](Request& req) -> net::awaitable<Response> {
         // The body is on disk, and the file goes when the request does.
         if (!req.body_file || !req.body.empty()) co_return Response::text("in memory", 500);
         std::ifstream in(req.body_file->path, std::ios::binary);
         std::string data{std::istreambuf_iterator<char>(in), {}};
         upload_path_ = req.body_file->path;
         co_return Response::text(std::to_string(req.body_file->size) + ":" + data);
       }).body(4096, true);
    r.get("/sse", [this](Request&) -> net::awaitable<Response> {
      co_return Response::sse([this](net::StreamWriter& w) -> net::awaitable<void> {
        co_await w.write(net::sse_event("one"));
        boost::system::error_code ec;
        if (!gate_open_) co_await gate_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        co_await w.write(net::sse_event("two", "last"));
      });
    });
    r.get("/waiting", [this](Request&) -> net::awaitable<Response> {
      co_return Response::streamed(
          [this](net::StreamWriter& w) -> net::awaitable<void> {
            co_await w.write("{}\n");
            // Nothing more to write until the gate opens, unless the peer goes first.
            auto gate = [this]() -> net::awaitable<void> {
              boost::system::error_code e;
              co_await gate_.async_wait(asio::redirect_error(asio::use_awaitable, e));
            };
            using namespace boost::asio::experimental::awaitable_operators;
            const auto which = co_await (gate() || w.peer_gone());
            stream_gone_.set_value(which.index() == 1);
          },
          "application/x-ndjson");
    });
    // A streamed body of the pieces in ?write= (comma-separated), with the Content-Length in
    // ?length= when given; ?fail=1 throws after them.
    r.get("/pieces", [](Request& req) -> net::awaitable<Response> {
      std::vector<std::string> pieces;
      const std::string written = req.query_param("write").value_or("");
      std::string_view rest = written;
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        pieces.emplace_back(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
      const bool fail = req.query_param("fail").has_value();
      Response res = Response::streamed(
          [pieces, fail](net::StreamWriter& w) -> net::awaitable<void> {
            for (const auto& p : pieces)
              if (!co_await w.write(p)) co_return;
            if (fail) throw std::runtime_error("the source broke off");
          },
          "text/plain");
      if (auto length = req.query_param("length")) res.headers.set("Content-Length", *length);
      co_return res;
    });
    r.websocket("/ws/echo", [](net::WebSocketPtr ws, Request& req) -> net::awaitable<void> {
      co_await ws->send_text("hi " + req.query_param("name").value_or("?"));
      while (auto m = co_await ws->read()) {
        if (m->binary) {
          co_await ws->send_binary(m->data);
        } else {
          co_await ws->send_text(m->data);
        }
      }
    });
    // The same echo with a message limit of its own, far below the server's.
    r.websocket("/ws/small", [](net::WebSocketPtr ws, Request&) -> net::awaitable<void> {
      while (auto m = co_await ws->read()) co_await ws->send_text(m->data);
    }).ws_message_limit(16);
    r.websocket("/ws/flood", [this](net::WebSocketPtr ws, Request&) -> net::awaitable<void> {
      int accepted = 0;
      while (ws->post_text("flood " + std::to_string(accepted))) ++accepted;
      std::size_t queued = ws->queued();
      co_await ws->send_text("accepted=" + std::to_string(accepted) +
                             " queued=" + std::to_string(queued));
      while (co_await ws->read()) {
      }
      ws_closed_.set_value(!ws->is_open() && !ws->post_text("late"));
    });
    r.websocket("/ws/stall", [this](net::WebSocketPtr ws, Request&) -> net::awaitable<void> {
      // The peer never reads: sends fill the socket buffers, then one stalls past the write
      // time-out and the connection closes.
      int sent = 0;
      while (sent < 20'000 && co_await ws->send_text(std::string(64 << 10, 'x'))) ++sent;
      ws_stalled_.set_value(sent < 20'000 && !ws->is_open());
    });
    app_.include(r);
    app_.set_upgrade_guard([](const Request& req) -> std::optional<Response> {
      if (req.query_param("token") == "good") return std::nullopt;
      return Response::error(401, "Invalid or missing backend token");
    });
    app_.mount_static("/media/audio", root_ / "audio");
    // The head check refuses requests that carry X-Deny (as the token check would), before
    // their bodies are read; the middleware answers them 401. X-Tokenless marks a request as
    // one that needs no token.
    app_.set_head_check([](const Request& head, net::BodyPlan& plan) {
      if (head.header("X-Deny")) plan.skip = true;
      if (head.header("X-Tokenless")) plan.tokenless = true;
    });
    app_.use([](Request& req, const net::Next& next) -> net::awaitable<Response> {
      if (req.header("X-Deny")) co_return Response::error(401, "denied");
      co_return co_await next(req);
    });

    server_ = std::make_unique<net::Server>(io_, app_);
    server_->on_access([this](const net::AccessLogEntry& e) {
      std::lock_guard lock(log_mutex_);
      access_.push_back(e);
    });
    port_ = server_->listen("127.0.0.1", 0);
    server_->start();
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    on_loop([this] { server_->stop(); });
    io_.stop();
    thread_.join();
    server_.reset();
    fs::remove_all(root_);
  }

  std::vector<net::AccessLogEntry> access_log() {
    std::lock_guard lock(log_mutex_);
    return access_;
  }

  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer gate_;
  net::App app_;
  std::unique_ptr<net::Server> server_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  fs::path root_;
  std::mutex log_mutex_;
  std::vector<net::AccessLogEntry> access_;
  std::promise<bool> ws_closed_;   // set by /ws/flood once the peer has closed
  std::promise<bool> ws_stalled_;  // set by /ws/stall once a send has failed
  std::promise<bool> stream_gone_;  // set by /waiting: its peer went away while it waited
  bool gate_open_ = false;         // lets /sse write its second event
  fs::path upload_path_;           // the body file /upload saw
};

TEST_F(ServerTest, KeepAliveAndAccessLog) {
  RawClient c(port_);
  ASSERT_TRUE(c.connected());
  c.send(get("/hello"));
  Reply a = read_reply(c);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "hello");
  c.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nabcde");
  Reply b = read_reply(c);
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, "abcde");
  c.send(get("/nocontent"));
  Reply none = read_reply(c);
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.body, "");  // and the next answer on this connection parses cleanly
  c.send(get("/hello", "Connection: close\r\n"));
  EXPECT_EQ(read_reply(c).status, 200);
  EXPECT_TRUE(c.closed_by_peer());

  auto log = access_log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/hello");
  EXPECT_EQ(log[0].status, 200);
  EXPECT_TRUE(log[0].remote.starts_with("127.0.0.1:")) << log[0].remote;
  EXPECT_EQ(log[1].method, "POST");
}

TEST_F(ServerTest, MalformedRequestsGet400AndClose) {
  const char* cases[] = {
      "GARBAGE\r\n\r\n",
      "GET /hello HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET hello HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET /hello%zz HTTP/1.1\r\nHost: t\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: abc\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
      "GET /hello HTTP/1.1\r\nHost: t\r\nX: a\rb\r\n\r\n",
  };
  for (const char* raw : cases) {
    SCOPED_TRACE(raw);
    RawClient c(port_);
    c.send(raw);
    EXPECT_EQ(read_reply(c).status, 400);
    EXPECT_TRUE(c.closed_by_peer());
  }
}

TEST_F(ServerTest, LimitsOnBodyAndHeader) {
  struct Case {
    std::string raw;
    int status;
  } cases[] = {
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'x'),
       200},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1025\r\n\r\n" + std::string(1025, 'x'),
       413},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999\r\n\r\n", 413},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "300\r\n" +
           std::string(0x300, 'x') + "\r\n300\r\n" + std::string(0x300, 'x') + "\r\n0\r\n\r\n",
       413},
      {"GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(3000, 'h') + "\r\n\r\n", 431},
      {"GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1500, 'h') + "\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 60));
    RawClient client(port_);
    client.send(c.raw);
    Reply r = read_reply(client);
    EXPECT_EQ(r.status, c.status);
    if (c.status != 200) {
      EXPECT_TRUE(client.closed_by_peer());
    }
  }
}

TEST_F(ServerTest, ClientThatStallsMidRequestIsDropped) {
  const char* cases[] = {
      "GET /hello HTTP/1.1\r\nHost: t\r\n",                               // the head never ends
      "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc",  // the body never ends
  };
  for (const char* raw : cases) {
    SCOPED_TRACE(raw);
    RawClient c(port_);
    c.send(raw);
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_EQ(c.buffer(), "");
  }
}

TEST_F(ServerTest, StaticMountStaysInsideItsFolder) {
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/media/audio/a.mp3", 200, "ID3data"},
      {"/media/audio/sub/b.txt", 200, "bee"},
      {"/media/audio/empty.wav", 200, ""},
      {"/media/audio/long.wav", 200, kLongFile.c_str()},
      {"/media/audio/link_in", 200, "ID3data"},
      {"/media/audio/sub/..%2fa.mp3", 404, nullptr},
      {"/media/audio/..%2f..%2fetc/passwd", 404, R"({"detail":"Not Found"})"},
      {"/media/audio/..%2fsecret.txt", 404, nullptr},
      {"/media/audio/%2e%2e/secret.txt", 404, nullptr},
      {"/media/audio/%2E%2E%2Fsecret.txt", 404, nullptr},
      {"/media/audio/../secret.txt", 404, nullptr},
      {"/media/audio/..%2faudio2/c.txt", 404, nullptr},
      {"/media/audio/link_out", 404, nullptr},
      {"/media/audio/link_dir_out/c.txt", 404, nullptr},
      {"/media/audio/%2fetc%2fpasswd", 404, nullptr},
      {"/media/audio/missing.mp3", 404, nullptr},
      {"/media/audio/sub", 404, nullptr},
      {"/media/audio/a.mp3%00.txt", 404, nullptr},
      {"/media/audio/%zz", 400, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RawClient client(port_);
    client.send(get(c.target));
    Reply r = read_reply(client);
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
  }

  RawClient client(port_);
  client.send(get("/media/audio/a.mp3"));
  Reply r = read_reply(client);
  EXPECT_EQ(r.header("content-type"), "audio/mpeg");
  client.send("HEAD /media/audio/a.mp3 HTTP/1.1\r\nHost: t\r\n\r\n");
  Reply h = read_reply(client, true);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header("content-length"), "7");
  // No body followed the head: the next answer starts right away.
  client.send(get("/hello"));
  EXPECT_EQ(read_reply(client).body, "hello");
  client.send("POST /media/audio/a.mp3 HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(read_reply(client).status, 405);
}

TEST_F(ServerTest, ServerSentEventsArriveAsTheyAreWritten) {
  RawClient c(port_);
  c.send(get("/sse"));
  std::string head = c.take_until("\r\n\r\n");
  EXPECT_NE(head.find("200 OK"), std::string::npos);
  EXPECT_NE(lower(head).find("content-type: text/event-stream"), std::string::npos);
  EXPECT_NE(lower(head).find("transfer-encoding: chunked"), std::string::npos);
  // The first event arrives while the producer still waits for the gate.
  std::string first = c.take_until("data: one\n\n");
  EXPECT_NE(first.find("data: one\n\n"), std::string::npos);
  on_loop([this] {
    gate_open_ = true;
    gate_.cancel();
  });
  std::string rest = c.take_until("\r\n0\r\n\r\n");
  EXPECT_NE(rest.find("event: last\ndata: two\n\n"), std::string::npos);
}

TEST_F(ServerTest, AStreamedBodyIsSentWholeOrTheConnectionEnds) {
  struct Case {
    std::string query;
    std::string framing;  // "length" or "chunked"
    std::string body;     // what arrives of the body
    bool whole;           // the answer ends cleanly and the connection serves the next request
  };
  const Case cases[] = {
      {"write=01234,56789&length=10", "length", "0123456789", true},
      {"write=,01234,,56789&length=10", "length", "0123456789", true},
      {"write=01234,56789", "chunked", "0123456789", true},
      {"write=01234&length=x5", "chunked", "01234", true},
      {"write=01234&length=10", "length", "01234", false},     // fewer bytes than announced
      {"write=012,3456789&length=4", "length", "012", false},  // a write past the length
      {"write=01234,56789&length=10&fail=1", "length", "0123456789", false},
      {"write=01234&fail=1", "chunked", "01234", false},       // no last chunk after a failure
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    RawClient client(port_);
    client.send(get("/pieces?" + c.query));
    std::string head = lower(client.take_until("\r\n\r\n"));
    EXPECT_NE(head.find("200 ok"), std::string::npos);
    std::string body;
    if (c.framing == "length") {
      EXPECT_EQ(head.find("transfer-encoding"), std::string::npos);
      const auto at = head.find("content-length: ");
      ASSERT_NE(at, std::string::npos);
      const std::size_t announced = std::stoul(head.substr(at + 16));
      while (client.buffer().size() < announced && client.fill()) {
      }
      body = client.buffer().substr(0, announced);
      client.buffer().erase(0, body.size());
    } else {
      EXPECT_NE(head.find("transfer-encoding: chunked"), std::string::npos);
      EXPECT_EQ(head.find("content-length"), std::string::npos);
      for (;;) {
        const std::string size_line = client.take_until("\r\n");
        if (size_line.empty()) break;
        const std::size_t n = std::stoul(size_line, nullptr, 16);
        if (n == 0) {
          body += "|end";
          client.take(2);
          break;
        }
        body += client.take(n);
        client.take(2);
      }
    }
    EXPECT_EQ(body, c.framing == "chunked" && c.whole ? c.body + "|end" : c.body);
    if (c.whole) {
      client.send(get("/hello"));
      EXPECT_EQ(read_reply(client).body, "hello");
    } else {
      EXPECT_TRUE(client.closed_by_peer());
      EXPECT_EQ(client.buffer(), "");
    }
  }
}

TEST_F(ServerTest, AStreamWaitingToWriteHearsThePeerGo) {
  {
    RawClient c(port_);
    c.send(get("/waiting"));
    c.take_until("{}\n");
  }
  auto gone = stream_gone_.get_future();
  ASSERT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(gone.get());
}

TEST_F(ServerTest, WebSocketUpgradeRefusedOrAccepted) {
  {
    RawClient c(port_);
    c.send(upgrade_request("/ws/echo"));
    Reply r = read_reply(c);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"detail":"Invalid or missing backend token"})");
    EXPECT_TRUE(c.closed_by_peer());
  }
  {
    RawClient c(port_);
    c.send(upgrade_request("/ws/nowhere?token=good"));
    EXPECT_EQ(read_reply(c).status, 403);
    EXPECT_TRUE(c.closed_by_peer());
  }
  RawClient c(port_);
  c.send(upgrade_request("/ws/echo?token=good&name=bob"));
  Reply r = read_reply(c);
  ASSERT_EQ(r.status, 101);
  EXPECT_EQ(r.header("sec-websocket-accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  Frame hello = ws_read_past_pings(c);
  EXPECT_EQ(hello.opcode, 1);
  EXPECT_EQ(hello.payload, "hi bob");
  for (std::string msg : {std::string("ping"), std::string(300, 'x')}) {
    ws_send(c, 1, msg);
    Frame f = ws_read_past_pings(c);
    EXPECT_EQ(f.opcode, 1);
    EXPECT_EQ(f.payload, msg);
  }
  ws_send(c, 8, std::string("\x03\xe8", 2));  // Close 1000
  Frame close = ws_read_past_pings(c);
  EXPECT_EQ(close.opcode, 8);
  c.shutdown_write();
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(ServerTest, PostTextRefusesWhenTheQueueIsFull) {
  RawClient c(port_);
  c.send(upgrade_request("/ws/flood?token=good"));
  ASSERT_EQ(read_reply(c).status, 101);
  // The handler posts until refused: the queue holds ws_send_queue (4) messages, and at most one
  // more may already be on its way out.
  int floods = 0;
  Frame f;
  while ((f = ws_read(c)).payload.starts_with("flood ")) {
    EXPECT_EQ(f.payload, "flood " + std::to_string(floods));
    ++floods;
  }
  EXPECT_TRUE(floods == 4 || floods == 5) << floods;
  EXPECT_EQ(f.payload, "accepted=" + std::to_string(floods) + " queued=4");
  ws_send(c, 8, std::string("\x03\xe8", 2));
  EXPECT_EQ(ws_read(c).opcode, 8);
  // This peer never ends its side after the closing handshake: the idle time-out still ends the
  // server's read, so the handler returns.
  auto closed = ws_closed_.get_future();
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(closed.get());
}

TEST_F(ServerTest, WriteThatStallsClosesTheWebSocket) {
  RawClient c(port_);
  c.send(upgrade_request("/ws/stall?token=good"));
  ASSERT_EQ(read_reply(c).status, 101);
  auto stalled = ws_stalled_.get_future();
  ASSERT_EQ(stalled.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(stalled.get());
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(ServerTest, StopClosesOpenConnections) {
  RawClient idle(port_);
  idle.send(get("/hello"));
  EXPECT_EQ(read_reply(idle).status, 200);
  RawClient ws(port_);
  ws.send(upgrade_request("/ws/echo?token=good"));
  ASSERT_EQ(read_reply(ws).status, 101);
  EXPECT_EQ(ws_read(ws).payload, "hi ?");
  RawClient stalled(port_);
  stalled.send("GET /hello HTTP/1.1\r\n");
  RawClient sse(port_);
  sse.send(get("/sse"));
  sse.take_until("data: one\n\n");
  EXPECT_EQ(on_loop([this] { return server_->open_connections(); }), 4u);

  on_loop([this] { server_->stop(); });
  // The WebSocket is told that the server is going away, and ends once it has answered.
  Frame going = ws_read(ws);
  EXPECT_EQ(going.opcode, 8);
  EXPECT_EQ(going.close_code(), 1001);
  ws_send(ws, 8, close_payload(1001));
  EXPECT_TRUE(idle.closed_by_peer());
  EXPECT_TRUE(ws.closed_by_peer());
  EXPECT_TRUE(stalled.closed_by_peer());
  EXPECT_TRUE(sse.closed_by_peer());
  RawClient late(port_);
  EXPECT_FALSE(late.connected());
}

std::string upgrade_with(std::string_view fields) {
  return "GET /ws/echo?token=good HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
         "Connection: Upgrade\r\n" +
         std::string(fields) + "\r\n";
}

TEST_F(ServerTest, WebSocketHandshakeNeedsAKeyOfSixteenBytesAndVersion13) {
  struct Case {
    const char* name;
    std::string fields;
    int status;
  } cases[] = {
      {"no key", "Sec-WebSocket-Version: 13\r\n", 400},
      {"key without padding", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ\r\nSec-WebSocket-Version: 13\r\n", 400},
      {"key of 15 bytes", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25j\r\nSec-WebSocket-Version: 13\r\n", 400},
      {"key of 20 bytes", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQAAAA==\r\nSec-WebSocket-Version: 13\r\n", 400},
      {"key not base64", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub2!jZQ==\r\nSec-WebSocket-Version: 13\r\n", 400},
      {"version 8", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n", 426},
      {"good", "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n", 101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    client.send(upgrade_with(c.fields));
    Reply r = read_reply(client);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 426) {
      EXPECT_EQ(r.header("sec-websocket-version"), "13");
    }
  }
}

TEST_F(ServerTest, WebSocketReadsEveryFrameThatArrivesTogether) {
  // Frames in the same packet as the upgrade request, then several frames in one packet: a
  // fragmented text (split inside a character, a ping between its pieces) and a binary message.
  RawClient c(port_);
  c.send(upgrade_request("/ws/echo?token=good") + ws_frame(0x81, "early") +
         ws_frame(0x81, "second"));
  ASSERT_EQ(read_reply(c).status, 101);
  EXPECT_EQ(ws_read(c).payload, "hi ?");
  EXPECT_EQ(ws_read(c).payload, "early");
  EXPECT_EQ(ws_read(c).payload, "second");
  c.send(ws_frame(0x01, "caf\xc3") + ws_frame(0x89, "p") + ws_frame(0x00, "\xa9 ") +
         ws_frame(0x80, "ok") + ws_frame(0x82, std::string("\x00\xff", 2)) +
         ws_frame(0x81, std::string(300, 'y')));
  Frame pong = ws_read(c);
  EXPECT_EQ(pong.opcode, 10);
  EXPECT_EQ(pong.payload, "p");
  Frame text = ws_read(c);
  EXPECT_EQ(text.opcode, 1);
  EXPECT_EQ(text.payload, "caf\xc3\xa9 ok");
  Frame binary = ws_read(c);
  EXPECT_EQ(binary.opcode, 2);
  EXPECT_EQ(binary.payload, std::string("\x00\xff", 2));
  EXPECT_EQ(ws_read(c).payload, std::string(300, 'y'));
  ws_send(c, 8, close_payload(1000));
  EXPECT_EQ(ws_read(c).close_code(), 1000);
  c.shutdown_write();
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(ServerTest, AWebSocketPeerThatEndsItsStreamIsSeenAtOnce) {
  // The idle time-out must not be what ends these connections.
  on_loop([this] {
    app_.limits.ws_idle_timeout = std::chrono::minutes(1);
    return 0;
  });
  // The end of the stream in the same segment as the last frame (the read that takes the frame
  // leaves only the peer's FIN behind, and no readiness comes after it), and after the echo.
  for (const bool with_the_frame : {true, false}) {
    SCOPED_TRACE(with_the_frame ? "FIN with the frame" : "FIN after the echo");
    RawClient c(port_);
    c.send(upgrade_request("/ws/echo?token=good"));
    ASSERT_EQ(read_reply(c).status, 101);
    EXPECT_EQ(ws_read(c).payload, "hi ?");
    if (with_the_frame) {
      c.cork();
      ws_send(c, 1, "last");
      c.shutdown_write();
      EXPECT_EQ(ws_read(c).payload, "last");
    } else {
      ws_send(c, 1, "last");
      EXPECT_EQ(ws_read(c).payload, "last");
      c.shutdown_write();
    }
    EXPECT_TRUE(c.closed_by_peer());
  }
}

TEST_F(ServerTest, WebSocketAnswersAFaultyPeerWithTheCloseCodeOfTheFault) {
  // 64 KiB is the test's message limit: a frame header announcing 128 KiB is refused at once.
  const std::string too_big = std::string("\x82\xff\x00\x00\x00\x00\x00\x02\x00\x00", 10) +
                              "\x12\x34\x56\x78";
  struct Case {
    std::string name;
    std::string frames;
    int code;  // what the server's Close carries
  } cases[] = {
      {"unmasked frame", ws_frame(0x81, "x", false), 1002},
      {"reserved bit", ws_frame(0xc1, "x"), 1002},
      {"reserved opcode", ws_frame(0x83, "x"), 1002},
      {"fragmented ping", ws_frame(0x09, "x"), 1002},
      {"long ping", ws_frame(0x89, std::string(126, 'p')), 1002},
      {"continuation without a start", ws_frame(0x80, "x"), 1002},
      {"new message inside a fragmented one", ws_frame(0x01, "a") + ws_frame(0x81, "b"), 1002},
      {"message over the limit", too_big, 1009},
      {"text not UTF-8", ws_frame(0x81, "\xff"), 1007},
      {"encoded surrogate", ws_frame(0x81, "\xed\xa0\x80"), 1007},
      {"bad UTF-8 across fragments", ws_frame(0x01, "\xe2\x82") + ws_frame(0x80, "("), 1007},
      {"unfinished character at the end", ws_frame(0x81, "ok\xe2\x82"), 1007},
      {"close of one byte", ws_frame(0x88, "\x03"), 1002},
      {"close reason not UTF-8", ws_frame(0x88, close_payload(1000, "\xc3(")), 1007},
      {"close 999", ws_frame(0x88, close_payload(999)), 1002},
      {"close 1004", ws_frame(0x88, close_payload(1004)), 1002},
      {"close 1005", ws_frame(0x88, close_payload(1005)), 1002},
      {"close 1006", ws_frame(0x88, close_payload(1006)), 1002},
      {"close 1014", ws_frame(0x88, close_payload(1014)), 1002},
      {"close 1015", ws_frame(0x88, close_payload(1015)), 1002},
      {"close 1016", ws_frame(0x88, close_payload(1016)), 1002},
      {"close 2999", ws_frame(0x88, close_payload(2999)), 1002},
      {"close 5000", ws_frame(0x88, close_payload(5000)), 1002},
      {"close 65535", ws_frame(0x88, close_payload(65535)), 1002},
      // Sound closes are answered with their own code.
      {"close 1000 with a reason", ws_frame(0x88, close_payload(1000, "caf\xc3\xa9")), 1000},
      {"close 1001", ws_frame(0x88, close_payload(1001)), 1001},
      {"close 1003", ws_frame(0x88, close_payload(1003)), 1003},
      {"close 1013", ws_frame(0x88, close_payload(1013)), 1013},
      {"close 3000", ws_frame(0x88, close_payload(3000)), 3000},
      {"close 4999", ws_frame(0x88, close_payload(4999)), 4999},
      {"close without a code", ws_frame(0x88, ""), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    client.send(upgrade_request("/ws/echo?token=good"));
    ASSERT_EQ(read_reply(client).status, 101);
    ASSERT_EQ(ws_read(client).payload, "hi ?");
    client.send(c.frames);
    Frame f = ws_read(client);
    EXPECT_EQ(f.opcode, 8);
    EXPECT_EQ(f.close_code(), c.code);
    // The server ends the connection after its Close, without waiting for this peer.
    EXPECT_TRUE(client.closed_by_peer());
  }
}

}  // namespace

namespace {

TEST_F(ServerTest, AWebSocketRouteKeepsItsOwnMessageLimit) {
  struct Case {
    std::string name;
    std::string path;
    std::string payload;
    int close_code;  // 0: the message is echoed
  } cases[] = {
      {"at the route's limit", "/ws/small", std::string(16, 'a'), 0},
      {"over the route's limit", "/ws/small", std::string(17, 'a'), 1009},
      {"over it across fragments", "/ws/small", "", 1009},
      {"another route keeps the server's limit", "/ws/echo", std::string(17, 'a'), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(port_);
    client.send(upgrade_request(c.path + "?token=good"));
    ASSERT_EQ(read_reply(client).status, 101);
    if (c.path == "/ws/echo") {
      ASSERT_EQ(ws_read(client).payload, "hi ?");
    }
    if (c.payload.empty()) {
      client.send(ws_frame(0x01, std::string(10, 'b')) + ws_frame(0x80, std::string(10, 'c')));
    } else {
      client.send(ws_frame(0x81, c.payload));
    }
    Frame f = ws_read(client);
    if (c.close_code == 0) {
      EXPECT_EQ(f.opcode, 1);
      EXPECT_EQ(f.payload, c.payload);
    } else {
      EXPECT_EQ(f.opcode, 8);
      EXPECT_EQ(f.close_code(), c.close_code);
    }
  }
}

TEST_F(ServerTest, RefusedHeadIsAnsweredBeforeItsBody) {
  // A large body that never comes: the answer arrives anyway, and the connection closes.
  RawClient c(port_);
  c.send("POST /echo HTTP/1.1\r\nHost: t\r\nX-Deny: 1\r\nContent-Length: 50000000\r\n\r\n");
  Reply r = read_reply(c);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"detail":"denied"})");
  EXPECT_TRUE(c.closed_by_peer());
  // Without a body the connection stays usable.
  RawClient k(port_);
  k.send(get("/hello", "X-Deny: 1\r\n"));
  EXPECT_EQ(read_reply(k).status, 401);
  k.send(get("/hello"));
  EXPECT_EQ(read_reply(k).body, "hello");
}

TEST_F(ServerTest, RouteBodyRules) {
  struct Case {
    std::string raw;
    int status;
    std::string body;
  } cases[] = {
      {"POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 8\r\n\r\n12345678", 200, "12345678"},
      {"POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 9\r\n\r\n123456789", 413, ""},
      {"POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5\r\n12345\r\n5\r\n67890\r\n0\r\n\r\n",
       413, ""},
      // Larger than the general limit (1024), within the route's own, and kept on disk.
      {"POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'u'),
       200, "2000:" + std::string(2000, 'u')},
      {"POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 4097\r\n\r\n", 413, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 60));
    RawClient client(port_);
    client.send(c.raw);
    Reply r = read_reply(client);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  ASSERT_FALSE(upload_path_.empty());
  EXPECT_FALSE(fs::exists(upload_path_));
}

TEST_F(ServerTest, ConnectionCapMakesRoomByClosingTheOldestIdle) {
  on_loop([this] {
    app_.limits.max_connections = 2;
    return 0;
  });
  RawClient idle1(port_), idle2(port_);
  // Both are open and idle once the server has seen them.
  for (int i = 0; i < 200 && on_loop([this] { return server_->open_connections(); }) < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  RawClient fresh(port_);
  fresh.send(get("/hello"));
  EXPECT_EQ(read_reply(fresh).body, "hello");
  EXPECT_TRUE(idle1.closed_by_peer());
  idle2.send(get("/hello"));
  EXPECT_EQ(read_reply(idle2).body, "hello");
}

// The head of a tokenless request whose body the server reads: it answers 100 Continue then.
const std::string kTokenlessHead =
    "POST /echo HTTP/1.1\r\nHost: t\r\nX-Tokenless: 1\r\nExpect: 100-continue\r\n"
    "Transfer-Encoding: chunked\r\n\r\n";

bool body_is_read(RawClient& c) {
  return c.take_until("\r\n\r\n").starts_with("HTTP/1.1 100 Continue");
}

TEST_F(ServerTest, ConnectionCapMakesRoomByClosingTheOldestUnproven) {
  on_loop([this] {
    app_.limits.max_connections = 3;
    app_.limits.header_timeout = std::chrono::minutes(1);
    app_.limits.tokenless_body_timeout = std::chrono::minutes(1);
    return 0;
  });
  RawClient busy(port_);
  busy.send(get("/sse"));
  EXPECT_NE(busy.take_until("data: one\n\n").find("200 OK"), std::string::npos);
  RawClient partial_head(port_);
  partial_head.send("GET /hello HTTP/1.1\r\nHost: t\r\n");
  RawClient tokenless(port_);
  tokenless.send(kTokenlessHead);
  ASSERT_TRUE(body_is_read(tokenless));

  // Each new connection takes the place of the oldest one that is not busy with an answer.
  RawClient fresh1(port_);
  fresh1.send(get("/hello"));
  EXPECT_EQ(read_reply(fresh1).body, "hello");
  EXPECT_TRUE(partial_head.closed_by_peer());
  RawClient fresh2(port_);
  fresh2.send(get("/hello"));
  EXPECT_EQ(read_reply(fresh2).body, "hello");
  EXPECT_TRUE(tokenless.closed_by_peer());
  RawClient fresh3(port_);
  fresh3.send(get("/hello"));
  EXPECT_EQ(read_reply(fresh3).body, "hello");
  EXPECT_TRUE(fresh1.closed_by_peer());

  on_loop([this] {
    gate_open_ = true;
    gate_.cancel();
    return 0;
  });
  EXPECT_NE(busy.take_until("\r\n0\r\n\r\n").find("data: two"), std::string::npos);
}

TEST_F(ServerTest, TokenlessBodiesAreReadWithinTheirShareAndDeadline) {
  on_loop([this] {
    app_.limits.max_connections = 8;  // a share of 2 connections
    app_.limits.body_timeout = std::chrono::minutes(1);
    app_.limits.tokenless_body_timeout = std::chrono::milliseconds(300);
    return 0;
  });
  RawClient a(port_), b(port_);
  for (RawClient* c : {&a, &b}) {
    c->send(kTokenlessHead);
    ASSERT_TRUE(body_is_read(*c));
  }
  // The share is full: answered at once, the body unread.
  RawClient refused(port_);
  refused.send(kTokenlessHead);
  EXPECT_EQ(read_reply(refused).status, 503);
  EXPECT_TRUE(refused.closed_by_peer());
  // A body with the token, and a tokenless request without one, need no share.
  RawClient trusted(port_);
  trusted.send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(read_reply(trusted).body, "ok");
  trusted.send(get("/hello", "X-Tokenless: 1\r\n"));
  EXPECT_EQ(read_reply(trusted).body, "hello");
  // A body that ends gives its place back.
  a.send("2\r\nhi\r\n0\r\n\r\n");
  EXPECT_EQ(read_reply(a).body, "hi");
  RawClient c(port_);
  c.send(kTokenlessHead);
  EXPECT_TRUE(body_is_read(c));
  // Bodies that never end are dropped at the tokenless deadline.
  for (RawClient* held : {&b, &c}) EXPECT_TRUE(held->closed_by_peer());
}

// While it lives, no descriptor is left for the process: every accept fails for lack of one.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    {
      // A sanitizer checks the dynamic type of an object the first time it meets it, and opens
      // descriptors to do so: the types of the failure's log line are met here, while some
      // are left.
      halvo::testing::LogCapture warm;
      const boost::system::error_code ec = asio::error::no_descriptors;
      spdlog::warn("Accept failed: {} ({} more failures since the last report)", ec.message(),
                   std::size_t{1});
    }
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    const int lowest_free = ::open("/dev/null", O_RDONLY);
    EXPECT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit tight = saved_;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    applied_ = ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
  }
  ~NoDescriptorsLeft() { restore(); }
  NoDescriptorsLeft(const NoDescriptorsLeft&) = delete;
  NoDescriptorsLeft& operator=(const NoDescriptorsLeft&) = delete;
  bool applied() const { return applied_; }
  void restore() {
    if (applied_) {
      EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved_), 0);
    }
    applied_ = false;
  }

 private:
  rlimit saved_{};
  bool applied_ = false;
};

TEST_F(ServerTest, AcceptFailuresBackOffAndAreLoggedOncePerInterval) {
  constexpr auto kInterval = std::chrono::milliseconds(300);
  on_loop([this, kInterval] {
    app_.limits.accept_retry = std::chrono::milliseconds(1);
    app_.limits.accept_retry_max = std::chrono::milliseconds(4);
    app_.limits.accept_log_interval = kInterval;
    return 0;
  });
  halvo::testing::LogCapture log;
  RawClient client(port_, true);
  NoDescriptorsLeft tight;
  ASSERT_TRUE(tight.applied());
  const auto start = std::chrono::steady_clock::now();
  const bool connected = client.connect();  // the kernel completes it; the server cannot take it
  std::vector<std::string> lines;
  const auto deadline = start + std::chrono::seconds(20);
  while ((lines = log.matching("Accept failed")).size() < 2 &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  tight.restore();
  ASSERT_TRUE(connected);

  // Hundreds of attempts at a few milliseconds each, but a line per interval only; the second
  // one counts the failures it stood for.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_LE(lines.size(), static_cast<std::size_t>(elapsed / kInterval) + 1);
  EXPECT_NE(lines[0].find("Too many open files"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("more failures"), std::string::npos) << lines[0];
  const auto more = lines[1].find(" more failures since the last report");
  ASSERT_NE(more, std::string::npos) << lines[1];
  const auto open_paren = lines[1].rfind('(', more);
  ASSERT_NE(open_paren, std::string::npos) << lines[1];
  EXPECT_GE(std::stoi(lines[1].substr(open_paren + 1, more - open_paren - 1)), 2) << lines[1];

  // With descriptors back, the waiting connection is taken and served.
  client.send(get("/hello"));
  EXPECT_EQ(read_reply(client).body, "hello");
}

TEST_F(ServerTest, WithoutDescriptorsTheOldestUnprovenConnectionMakesRoom) {
  RawClient idle(port_);
  idle.send(get("/hello"));
  ASSERT_EQ(read_reply(idle).body, "hello");  // open, and waiting for its next request
  RawClient client(port_, true);
  NoDescriptorsLeft tight;
  ASSERT_TRUE(tight.applied());
  const bool connected = client.connect();
  client.send(get("/hello"));
  const Reply r = read_reply(client);
  tight.restore();
  ASSERT_TRUE(connected);
  EXPECT_EQ(r.body, "hello");
  EXPECT_TRUE(idle.closed_by_peer());
}

}  // namespace
