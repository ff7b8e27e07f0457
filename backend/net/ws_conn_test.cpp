// The WebSocket framing over a scripted transport: masked payloads come out whole however the
// bytes are split between reads, and a client masks every payload it sends, small or large.
#include "net/ws_conn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

#include "net/runtime.h"
#include "testing/run_io.h"

namespace net::detail {
namespace {

using halvo::testing::run_io;

// Hands out one scripted piece per read (then the end of the stream) and keeps what is written.
class ScriptedTransport final : public WsTransport {
 public:
  ScriptedTransport(std::deque<std::string> pieces, std::string& written)
      : pieces_(std::move(pieces)), written_(written) {}

  asio::any_io_executor executor() override { return io().get_executor(); }

  awaitable<std::pair<error_code, std::size_t>> read_some(asio::mutable_buffer buf) override {
    if (pieces_.empty()) co_return std::pair{error_code(asio::error::eof), std::size_t{0}};
    std::string& front = pieces_.front();
    const std::size_t n = std::min(buf.size(), front.size());
    std::memcpy(buf.data(), front.data(), n);
    front.erase(0, n);
    if (front.empty()) pieces_.pop_front();
    co_return std::pair{error_code(), n};
  }

  std::size_t write_now(std::span<const asio::const_buffer> bufs, error_code&) override {
    std::size_t n = 0;
    for (const auto& b : bufs) {
      written_.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    return n;
  }

  awaitable<error_code> write(std::span<const asio::const_buffer> bufs) override {
    error_code ec;
    write_now(bufs, ec);
    co_return ec;
  }

  void shutdown_send() override {}
  void close() override {}

 private:
  std::deque<std::string> pieces_;
  std::string& written_;
};

// Bytes that do not repeat with the mask's period, so that a key byte applied at the wrong place
// shows.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + i / 251) & 0xff);
  return s;
}

struct Frame {
  int opcode = -1;
  std::string payload;
  std::size_t size = 0;  // bytes the frame took; 0 when `bytes` holds no whole frame
};

// Parses (and unmasks) the frame at the start of `bytes`.
Frame parse_frame(std::string_view bytes) {
  Frame f;
  if (bytes.size() < 2) return f;
  const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  std::size_t len = b(1) & 0x7f, at = 2;
  if (len >= 126) {
    const std::size_t ext = len == 126 ? 2 : 8;
    if (bytes.size() < 2 + ext) return f;
    len = 0;
    for (std::size_t i = 0; i < ext; ++i) len = (len << 8) | b(2 + i);
    at += ext;
  }
  const bool masked = b(1) & 0x80;
  const std::size_t key_at = at;
  if (masked) at += 4;
  if (bytes.size() < at + len) return f;
  f.opcode = b(0) & 0x0f;
  f.payload = std::string(bytes.substr(at, len));
  if (masked) {
    for (std::size_t i = 0; i < len; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ bytes[key_at + i % 4]);
  }
  f.size = at + len;
  return f;
}

// A client's binary frame carrying `payload`, masked with a fixed key.
std::string masked_binary(const std::string& payload) {
  const char key[4] = {'\x9d', '\x3c', '\x51', '\xe2'};
  std::string f = "\x82";
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  }
  f.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

TEST(WsConnTest, UnmasksAPayloadHoweverItsBytesAreSplitBetweenReads) {
  const std::string payload = pattern(1000);
  const std::string frame = masked_binary(payload);
  struct Case {
    const char* name;
    std::vector<std::size_t> pieces;  // sizes of the first reads; the rest comes in one
  };
  const std::vector<Case> cases = {
      {"all at once", {}},
      {"header alone, then odd pieces", {8, 1, 3, 61, 7, 64, 16, 17, 129}},
      {"one byte at a time for a while", std::vector<std::size_t>(100, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::deque<std::string> pieces;
    std::size_t at = 0;
    for (std::size_t n : c.pieces) {
      pieces.push_back(frame.substr(at, n));
      at += n;
    }
    pieces.push_back(frame.substr(at));
    std::string written;
    auto ws = make_websocket(std::make_unique<ScriptedTransport>(std::move(pieces), written), {});
    auto m = run_io(ws->read());
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->binary);
    EXPECT_EQ(m->data, payload);
    ws->abort();
  }
}

TEST(WsConnTest, AClientMasksEveryPayloadItSends) {
  // Around the sizes where the masking changes its step, and either side of the size up to which
  // a payload is copied into the batch rather than sent from where it lies.
  const std::vector<std::size_t> sizes = {0, 1, 3, 15, 16, 17, 63, 64, 65, 125, 126, 1000, 2048, 2049, 5760};
  std::string written;
  auto ws = make_websocket(std::make_unique<ScriptedTransport>(std::deque<std::string>{}, written),
                           WsOptions{.client = true});
  for (std::size_t n : sizes) EXPECT_TRUE(run_io(ws->send_binary(pattern(n)))) << n;
  std::string_view rest = written;
  for (std::size_t n : sizes) {
    SCOPED_TRACE(n);
    const Frame f = parse_frame(rest);
    ASSERT_NE(f.size, 0u);
    EXPECT_EQ(f.opcode, 2);
    EXPECT_EQ(f.payload, pattern(n));
    EXPECT_NE(static_cast<std::uint8_t>(rest[1]) & 0x80, 0) << "unmasked";
    rest.remove_prefix(f.size);
  }
  EXPECT_TRUE(rest.empty());
  ws->abort();
}

}  // namespace
}  // namespace net::detail
