/*
 * Checks the address parser on its own and the client against a test server that records what it
 * receives as text lines. The connection tests start a server, connect to its port, send or
 * provoke an error, and then search those lines or the error text. Where frames are inspected, the
 * test closes the client and waits for the server's "closed" line first, since the records are
 * complete only then.
 */
#include "ws_client.h"

#include <gtest/gtest.h>

#include "testing/ws_server.h"

namespace halvo::recap {
namespace {

using testing::WsTestServer;

// Each good address covers a separate rule: an explicit port with a query, the defaults for port
// and path, an upper-case scheme with a query but no path, and a bracketed IPv6 host whose
// fragment is dropped.
TEST(ParseWsUrl, AcceptsPlainAddressesAndRefusesTheRest) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    const char* target;
  } good[] = {
      {"ws://127.0.0.1:18741/ws/recap/mic?recap_id=a&token=b", "127.0.0.1", 18741,
       "/ws/recap/mic?recap_id=a&token=b"},
      {"ws://localhost", "localhost", 80, "/"},
      {"WS://host:1?x=1", "host", 1, "/?x=1"},
      {"http://[::1]:9000/p#frag", "::1", 9000, "/p"},
  };
  for (const auto& c : good) {
    auto u = parse_ws_url(c.url);
    ASSERT_TRUE(u) << c.url << ": " << u.error();
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
  }
  // Ports 0 and 65536 lie just outside the accepted range, and the line break in the path would
  // otherwise split the request. The last entry has no scheme.
  for (const char* bad :
       {"wss://h/", "ftp://h/", "ws://", "ws://h:0/", "ws://h:65536/", "ws://h:x/", "ws://u@h/",
        "ws://h/a b", "ws://h/\r\nX: y", "127.0.0.1:80"}) {
    EXPECT_FALSE(parse_ws_url(bad)) << bad;
  }
}

// Gives the server's lines to a predicate that looks for the closing record. Callers assert the
// result, so a wait that ends without the record fails the test.
bool wait_closed(WsTestServer& server) {
  return server.wait_for([](auto& l) {
    for (auto& s : l)
      if (s.find("\"closed\"") != std::string::npos) return true;
    return false;
  });
}

TEST(WsClient, FramesReachAnIndependentServerInOrder) {
  WsTestServer server;
  ASSERT_TRUE(server.ok());
  auto c = WsClient::connect("ws://127.0.0.1:" + std::to_string(server.port()) + "/x?q=1");
  ASSERT_TRUE(c) << c.error();
  ASSERT_TRUE(c.value()->set_write_timeout(std::chrono::milliseconds(2000)));
  ASSERT_TRUE(c.value()->send_text("hello"));
  std::vector<std::uint8_t> small(960, 0x11), big(70000, 0x22);  // 16-bit and 64-bit lengths
  // The server reports the first two bytes as a little-endian number: 0x34, 0x12 reads as 0x1234,
  // which is 4660. Unequal bytes would expose a swapped order or a wrong mask. The big message
  // gives 0x2222, or 8738.
  small[0] = 0x34;
  small[1] = 0x12;
  ASSERT_TRUE(c.value()->send_binary(small));
  ASSERT_TRUE(c.value()->send_binary(big));
  ASSERT_TRUE(c.value()->send_ping());
  ASSERT_TRUE(c.value()->send_close());
  c.value()->close();
  ASSERT_TRUE(wait_closed(server));
  // Data messages in order; the server answers pings on its reader, apart from the data.
  std::vector<std::string> data;
  std::size_t pings = 0;
  for (auto& l : server.lines()) {
    if (l.find("\"request\"") != std::string::npos) {
      // The path must arrive with its query, and the nulls show that the client offers no
      // subprotocol or extension.
      EXPECT_NE(l.find("\"path\": \"/x?q=1\""), std::string::npos) << l;
      EXPECT_NE(l.find("\"protocol\": null, \"extensions\": null"), std::string::npos) << l;
    }
    // Pings are counted apart because their place among the data lines isn't fixed.
    if (l.find("\"text\"") != std::string::npos || l.find("\"binary\"") != std::string::npos)
      data.push_back(l);
    pings += l.find("\"ping\"") != std::string::npos;
  }
  ASSERT_EQ(data.size(), 3u) << ::testing::PrintToString(server.lines());
  EXPECT_NE(data[0].find("\"data\": \"hello\""), std::string::npos);
  EXPECT_NE(data[1].find("\"len\": 960, \"first\": 4660"), std::string::npos) << data[1];
  EXPECT_NE(data[2].find("\"len\": 70000, \"first\": 8738"), std::string::npos) << data[2];
  EXPECT_EQ(pings, 1u);
  // Our close has no status code: the server reports 1005 (no status received).
  EXPECT_NE(server.lines().back().find("\"code\": 1005"), std::string::npos);
}

TEST(WsClient, MessagesWrittenTogetherStaySeparateMessages) {
  WsTestServer server;
  ASSERT_TRUE(server.ok());
  auto c = WsClient::connect("ws://127.0.0.1:" + std::to_string(server.port()) + "/b");
  ASSERT_TRUE(c) << c.error();
  // The 125-byte message has the longest length that fits the 7-bit field, between two that need
  // the 16-bit one. A wrong header size in the shared buffer would shift the messages after it.
  std::vector<std::uint8_t> a(960, 0x01), b(125, 0x02), d(5760, 0x03);  // 16-bit and 7-bit lengths
  const std::vector<std::span<const std::uint8_t>> messages = {a, b, d};
  ASSERT_TRUE(c.value()->send_binaries(messages));
  // An empty batch must succeed without sending a frame, so the count below stays at 3.
  ASSERT_TRUE(c.value()->send_binaries({}));
  ASSERT_TRUE(c.value()->send_close());
  c.value()->close();
  ASSERT_TRUE(wait_closed(server));
  std::vector<std::string> data;
  for (auto& l : server.lines())
    if (l.find("\"binary\"") != std::string::npos) data.push_back(l);
  ASSERT_EQ(data.size(), 3u) << ::testing::PrintToString(server.lines());
  // Equal byte pairs identify each message: 0x0101 is 257, 0x0202 is 514 and 0x0303 is 771.
  EXPECT_NE(data[0].find("\"len\": 960, \"first\": 257"), std::string::npos) << data[0];
  EXPECT_NE(data[1].find("\"len\": 125, \"first\": 514"), std::string::npos) << data[1];
  EXPECT_NE(data[2].find("\"len\": 5760, \"first\": 771"), std::string::npos) << data[2];
}

TEST(WsClient, FollowsAtMostThreeRedirects) {
  WsTestServer server("redirect");
  ASSERT_TRUE(server.ok());
  const std::string base = "ws://127.0.0.1:" + std::to_string(server.port());
  // /r/2/ → /r/1/ → /r/0/ → /end: three redirects.
  auto ok = WsClient::connect(base + "/r/2/end");
  ASSERT_TRUE(ok) << ok.error();
  ok.value()->close();
  // One step more than above needs a fourth redirect, which the default limit of 3 refuses.
  auto too_many = WsClient::connect(base + "/r/3/end");
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), "too many redirects");
}

TEST(WsClient, RefusedConnectionAndRefusedHandshake) {
  auto refused =
      WsClient::connect("ws://127.0.0.1:" + std::to_string(testing::closed_port()) + "/");
  ASSERT_FALSE(refused);
  // This text comes from the socket error after the connect attempt, passed on by `connect`
  // without a prefix.
  EXPECT_EQ(refused.error(), "Connection refused");

  WsTestServer server("redirect");
  ASSERT_TRUE(server.ok());
  // The server fails on this path and answers 500 instead of upgrading.
  auto failed = WsClient::connect("ws://127.0.0.1:" + std::to_string(server.port()) + "/r/x");
  ASSERT_FALSE(failed);
  // Here the TCP connection succeeds and the status check fails, so the error carries the HTTP
  // code.
  EXPECT_EQ(failed.error(), "handshake refused: HTTP 500");
}

}  // namespace
}  // namespace halvo::recap
