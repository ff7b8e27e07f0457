// The MCP client against the scripted server of tests/fakes/mcp over stdio, streamable HTTP
// and SSE.
#include "vexo/mcp/mcp_client.h"

#include <gtest/gtest.h>

#include "vexo/config/child_env.h"
#include "vexo/mcp/test_support.h"
#include "vexo/mcp/transports.h"

namespace vexo::mcp {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using test_support::LogCapture;
using test_support::run_io;

// Keeps its clients until `TearDown`, which awaits their disconnection while the temporary folder
// with the log still exists. The scripted server writes what it receives to that log, and tests
// read it back to check what was really sent.
class McpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::data_dir(); }
  void TearDown() override {
    for (auto& c : clients_) run_io(c->disconnect());
  }

  // Adds the log path to whatever behaviour a test asks for; without it `received` would have
  // nothing to read.
  json::object script(json::object extra = {}) const {
    extra["log"] = log_.string();
    return extra;
  }
  MCPClient& stdio(json::object extra = {}, std::int64_t timeout_ms = 30000, std::optional<TextMap> env = {}) {
    // The vector holds pointers, so the returned reference stays valid when a later call makes the
    // vector grow.
    auto& c = *clients_.emplace_back(std::make_unique<MCPClient>("fake", timeout_ms));
    run_io(c.connect_stdio(test_support::fake_command(script(std::move(extra))), std::move(env)));
    return c;
  }
  std::string call(MCPClient& c, const std::string& tool, json::object args = {}) {
    return run_io(c.call_tool(tool, std::move(args)));
  }

  test_support::TempDir dir_;
  fs::path log_ = dir_.path() / "fake.log";
  std::vector<std::unique_ptr<MCPClient>> clients_;
};

TEST_F(McpClientTest, ConnectsOverStdioAndTurnsResultsIntoText) {
  LogCapture logs;
  auto& c = stdio();
  EXPECT_TRUE(c.connected());
  EXPECT_TRUE(logs.contains("info: MCP [fake] connected via stdio (11 tools)"));
  ASSERT_EQ(c.cached_tools().size(), 11u);
  EXPECT_EQ(c.cached_tools()[0].name, "echo");
  EXPECT_EQ(c.cached_tools()[0].description, "Echoes the message");
  // The third tool comes without an input schema, which is kept as absent and not as an empty
  // object.
  EXPECT_FALSE(c.cached_tools()[2].input_schema);

  const auto init = test_support::received(log_, "initialize");
  ASSERT_EQ(init.size(), 1u);
  // Comparing the serialised text also checks member order, since Boost.JSON objects keep the
  // order of insertion.
  EXPECT_EQ(json::serialize(init[0].at("params")),
            R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"vexo","version":"1.0.0"}})");
  EXPECT_EQ(test_support::received(log_, "notifications/initialized").size(), 1u);

  struct Case {
    const char* tool;
    const char* args;
    const char* text;
  };
  const Case cases[] = {
      {"echo", R"({"message":"héllo"})", "Echo: héllo"},
      {"two_texts", "{}", "first\nsecond"},
      {"empty", "{}", "Tool returned no content"},
      {"image", "{}", "look\n{\"type\":\"image\",\"data\":\"iVBORw0KGgo=\",\"mimeType\":\"image/png\"}"},
      {"nope", "{}", "Unknown tool: nope"},  // a tool error is returned as its text
      {"get.items", "{}", "items"},
      {"junk", "{}", "after junk"},  // the line that is not JSON is skipped
  };
  // All cases share one connection, so each also shows that the one before it, such as the unknown
  // tool, left the session usable.
  for (const auto& k : cases) EXPECT_EQ(call(c, k.tool, json::parse(k.args).as_object()), k.text) << k.tool;
}

TEST_F(McpClientTest, AnswersPingAndRefusesTheServersOtherRequests) {
  auto& c = stdio();
  // During this tool call the server sends two requests of its own and returns the answers it got.
  // The client must therefore serve incoming requests while it waits for its own result.
  EXPECT_EQ(call(c, "ask"), R"({"ping":{},"roots":{"code":-32601,"message":"Method not found: roots/list"}})");
}

TEST_F(McpClientTest, ATimedOutCallIsCancelledAndItsLateAnswerDropped) {
  // Over HTTP, so that the 1.5 s bound the connection shares holds no program start.
  test_support::HttpFake fake(script());
  LogCapture logs;
  // 1500 ms bounds every request of this client, so `initialize` and `tools/list` must also finish
  // within it before the silent tool is called.
  auto& c = *clients_.emplace_back(std::make_unique<MCPClient>("fake", 1500));
  run_io(c.connect_streamable_http(fake.base() + "/mcp", std::nullopt));
  EXPECT_DOUBLE_EQ(c.timeout_s(), 1.5);
  EXPECT_EQ(call(c, "silent"), "MCP tool call failed: timed out after 1.5s");
  EXPECT_TRUE(logs.contains("error: MCP [fake] call_tool(silent) failed: timed out after 1.5s"));
  const auto calls = test_support::received(log_, "tools/call");
  ASSERT_EQ(calls.size(), 1u);
  // The server's log is polled because the call's return does not prove that the server has
  // already written the notification down.
  ASSERT_TRUE(test_support::run_io_until(
      [&] { return !test_support::received(log_, "notifications/cancelled").empty(); }));
  const auto cancelled = test_support::received(log_, "notifications/cancelled");
  // Checks the id that `request` works out in advance from `last_id()`: the cancellation must name
  // the very call that was left unanswered.
  EXPECT_EQ(cancelled[0].at("params").at("requestId"), calls[0].at("id"));
  // A timeout ends one request, not the session.
  EXPECT_EQ(call(c, "echo", {{"message", "still here"}}), "Echo: still here");
}

TEST_F(McpClientTest, ListingFollowsPagesAndAFailedListingLeavesNoTools) {
  // Eleven tools at four a page come as 4, 4 and 3, hence three requests. The first carries no
  // cursor; the second, at index 1, sends back the "4" it was given.
  EXPECT_EQ(stdio({{"pageSize", 4}}).cached_tools().size(), 11u);
  EXPECT_EQ(test_support::received(log_, "tools/list").size(), 3u);
  EXPECT_EQ(test_support::received(log_, "tools/list")[1].at("params").at("cursor"), "4");

  LogCapture logs;
  // Uses the same log as the first client, which is why the request counts are checked before this
  // connection is made.
  auto& broken = stdio({{"listFails", true}});
  EXPECT_TRUE(broken.connected());
  EXPECT_TRUE(broken.cached_tools().empty());
  EXPECT_TRUE(logs.contains("warning: MCP [fake] list_tools failed: listing is broken"));
}

TEST_F(McpClientTest, AConnectionFailsOnAnUnknownVersionOrAMissingProgram) {
  // The cases fail at different stages: the first server starts and is refused after its
  // `initialize` answer, the second program cannot be started at all. Both must end in the same
  // cleanup and the same kind of warning.
  struct Case {
    std::vector<std::string> command;
    const char* error;
  };
  const Case cases[] = {
      {test_support::fake_command(script({{"protocolVersion", "1999-01-01"}})), "unsupported protocol version 1999-01-01"},
      {{"/nonexistent"}, "/nonexistent"},
  };
  for (const auto& k : cases) {
    LogCapture logs;
    MCPClient c("fake", 5000);
    std::string error;
    try {
      run_io(c.connect_stdio(k.command, std::nullopt));
    } catch (const std::exception& e) {
      error = e.what();
    }
    // A substring is enough, because the wording around the missing program's path is not fixed
    // here.
    EXPECT_NE(error.find(k.error), std::string::npos) << error;
    EXPECT_FALSE(c.connected());
    EXPECT_TRUE(logs.contains("warning: MCP [fake] stdio connection failed: ")) << k.error;
    // The failed connection has reset the client, so the call is answered locally and nothing is
    // sent.
    EXPECT_EQ(run_io(c.call_tool("echo", {})), "MCP server 'fake' is not connected");
  }
}

TEST_F(McpClientTest, AServerThatEndsOrSendsTooMuchFailsTheNextCalls) {
  // A new client is made for each tool, since both tools cost the connection. A stdio line counts
  // as too long above `kMaxLineBytes`, 32 MiB or 33,554,432 bytes.
  for (const char* tool : {"exit", "huge"}) {
    auto& c = stdio();
    const std::string first = call(c, tool);
    // Just the prefix is checked for the first call, whose reason may depend on how the connection
    // broke; the next call has one fixed reason.
    EXPECT_TRUE(first.starts_with("MCP tool call failed: ")) << tool << ": " << first;
    // Not "is not connected": the loss of the connection does not clear `connected_`, which
    // `close_resources` does, so the call still goes to the closed peer and fails there.
    EXPECT_EQ(call(c, "echo", {{"message", "x"}}), "MCP tool call failed: connection closed") << tool;
  }
}

TEST_F(McpClientTest, TheServerGetsTheEnvironmentWithoutTheToken) {
  config::set_child_variable("HALVO_PHONE_BACKEND_TOKEN", "launch-token");
  config::set_child_variable("MCP_TEST_BASE", "base");
  config::set_child_variable("HALVO_PHONE_DATA_PATH", test_support::data_dir().string());
  // `MCP_TEST_BASE` is set both for all children and in this record, with different values, to
  // show that the record wins.
  auto& c = stdio({}, 30000, TextMap{{"K", "secret"}, {"MCP_TEST_BASE", "record"}});
  const auto env = json::parse(call(c, "env")).as_object();
  // The child variables outlive this client, so they are removed before the checks, and a failing
  // check cannot leave them to later tests.
  config::unset_child_variable("HALVO_PHONE_BACKEND_TOKEN");
  config::unset_child_variable("MCP_TEST_BASE");
  config::unset_child_variable("HALVO_PHONE_DATA_PATH");
  EXPECT_EQ(env.at("K"), "secret");
  EXPECT_EQ(env.at("MCP_TEST_BASE"), "record");
  EXPECT_EQ(env.at("HALVO_PHONE_DATA_PATH").as_string(), test_support::data_dir().string());
  // The data path, with a similar name, did arrive above, so the token is removed by its exact
  // name and not by a shared prefix.
  EXPECT_FALSE(env.contains("HALVO_PHONE_BACKEND_TOKEN"));
}

TEST_F(McpClientTest, DisconnectingEndsTheServerProcess) {
  auto& c = stdio();
  // Read before disconnecting, because afterwards the transport pointer is null and `pid()` gives
  // -1.
  const int pid = c.pid();
  ASSERT_GT(pid, 0);
  run_io(c.disconnect());
  EXPECT_FALSE(c.connected());
  EXPECT_TRUE(c.cached_tools().empty());
  EXPECT_TRUE(test_support::process_gone(pid));
  EXPECT_EQ(call(c, "echo"), "MCP server 'fake' is not connected");
}

TEST_F(McpClientTest, StreamableHttpKeepsTheSessionAndSendsTheHeaders) {
  // The scripted server answers POSTs as plain JSON in the first round and as an event stream in
  // the second; the same client code must cope with both.
  for (bool events : {false, true}) {
    // Both rounds write to one log. Left in place, the first round's requests would be checked
    // against the second round's session id.
    fs::remove(log_);
    test_support::HttpFake fake(script({{"answerEvents", events}}));
    LogCapture logs;
    MCPClient c("web", 5000);
    run_io(c.connect_streamable_http(fake.base() + "/mcp", TextMap{{"Authorization", "Bearer t0k"}}));
    EXPECT_TRUE(logs.contains("info: MCP [web] connected via Streamable HTTP (11 tools)"));
    EXPECT_EQ(run_io(c.call_tool("echo", {{"message", "héllo"}})), "Echo: héllo");
    if (events) {  // the server's own requests arrive on an answer's event stream
      EXPECT_EQ(run_io(c.call_tool("ask", {})),
                R"({"ping":{},"roots":{"code":-32601,"message":"Method not found: roots/list"}})");
    }
    run_io(c.disconnect());

    const auto requests = test_support::http_requests(log_);
    // Four is the least that can be expected: `initialize`, the `initialized` notification,
    // `tools/list` and the echo call.
    ASSERT_GE(requests.size(), 4u);
    std::string session;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      SCOPED_TRACE(json::serialize(requests[i]));
      const auto& h = requests[i].at("headers").as_object();
      EXPECT_EQ(h.at("authorization"), "Bearer t0k") << i;
      if (i == 0) continue;  // initialize: no session yet
      ASSERT_TRUE(h.contains("mcp-session-id")) << i;
      // The first id seen becomes the reference for all later requests, so a session that changed
      // or got lost midway would show.
      if (session.empty()) session = h.at("mcp-session-id").as_string();
      EXPECT_EQ(h.at("mcp-session-id").as_string(), session) << i;
      EXPECT_EQ(h.at("mcp-protocol-version"), "2025-06-18") << i;
    }
    // Disconnecting tells the server to drop the session, and nothing may follow that request.
    EXPECT_EQ(requests.back().at("method"), "DELETE");
  }
}

TEST_F(McpClientTest, AFailedPostFailsItsRequest) {
  test_support::HttpFake fake(script());
  MCPClient c("web", 5000);
  std::string error;
  try {
    run_io(c.connect_streamable_http(fake.base() + "/nothing", std::nullopt));
  } catch (const std::exception& e) {
    error = e.what();
  }
  // Compared in full: the transport's error passes through `connect` unchanged, with no prefix
  // added for the caller; the longer wording goes to the log.
  EXPECT_EQ(error, "HTTP 404");
}

TEST_F(McpClientTest, SseTakesItsEndpointFromTheStream) {
  test_support::HttpFake fake(script());
  LogCapture logs;
  MCPClient c("events", 5000);
  run_io(c.connect_sse(fake.base() + "/sse", TextMap{{"X-Key", "k1"}}));
  EXPECT_TRUE(logs.contains("info: MCP [events] connected via SSE (11 tools)"));
  EXPECT_EQ(run_io(c.call_tool("echo", {{"message", "hi"}})), "Echo: hi");
  // Over SSE the server's own requests arrive on the stream and the client's answers go out as
  // POSTs, so this covers both directions.
  EXPECT_EQ(run_io(c.call_tool("ask", {})),
            R"({"ping":{},"roots":{"code":-32601,"message":"Method not found: roots/list"}})");
  run_io(c.disconnect());
  // The header has to be on the GET that opens the stream as well as on the POSTs, so all logged
  // requests are checked.
  for (const auto& r : test_support::http_requests(log_)) {
    EXPECT_EQ(r.at("headers").at("x-key"), "k1") << json::serialize(r);
  }
}

TEST_F(McpClientTest, SseRefusesAnEndpointOnAnotherOrigin) {
  // Shares its log with the server under test, so a POST that reached either of them would show in
  // the final check. The endpoint must be refused before `initialize` is posted, or the
  // Authorization header would go to another origin.
  test_support::HttpFake other(script());
  const std::string elsewhere = other.base() + "/messages?sessionId=x";
  // The first endpoint has the same scheme but belongs to another server's port; the second
  // differs in scheme as well.
  for (const std::string& endpoint : {elsewhere, std::string("https://127.0.0.1:1/messages")}) {
    test_support::HttpFake fake(script({{"endpoint", endpoint}}));
    MCPClient c("events", 5000);
    std::string error;
    try {
      run_io(c.connect_sse(fake.base() + "/sse", TextMap{{"Authorization", "Bearer t0k"}}));
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, "endpoint origin does not match the server's") << endpoint;
  }
  // Nothing reached the other port.
  for (const auto& r : test_support::http_requests(log_)) EXPECT_NE(r.at("method"), "POST");
}

TEST(McpUrls, ResolveAndCompareOrigins) {
  // A leading slash replaces the whole path, a bare name replaces the last segment, and the base's
  // query is dropped: `/a/sse?x=1` with `m?s=2` gives `/a/m?s=2`. Two slashes keep the scheme
  // alone, and a full URL stands as it is.
  const std::tuple<const char*, const char*, const char*> resolved[] = {
      {"http://h:1/a/sse", "/messages?s=1", "http://h:1/messages?s=1"},
      {"http://h:1/a/sse", "messages", "http://h:1/a/messages"},
      {"http://h:1/a/sse?x=1", "m?s=2", "http://h:1/a/m?s=2"},
      {"https://h/sse", "//other/x", "https://other/x"},
      {"http://h/sse", "http://elsewhere/x", "http://elsewhere/x"},
  };
  for (const auto& [base, ref, out] : resolved) EXPECT_EQ(resolve_url(base, ref), out) << ref;
  // For origins to compare as plain strings, the host is lowercased, a missing port filled in (80
  // or 443) and user information removed. IPv6 brackets stay, and a scheme other than these two
  // gives an empty string.
  const std::pair<const char*, const char*> origins[] = {
      {"http://H:80/x", "http://h:80"},
      {"http://h/x", "http://h:80"},
      {"https://u:p@h/x", "https://h:443"},
      {"http://[::1]:9/x", "http://[::1]:9"},
      {"ftp://h/x", ""},
  };
  for (const auto& [url, origin] : origins) EXPECT_EQ(url_origin(url), origin) << url;
}

TEST(McpResultText, JoinsBlocks) {
  EXPECT_EQ(result_text(json::parse(R"({"content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})")), "a\nb");
  // An error result reads like any other; the flag leaves no trace in the text.
  EXPECT_EQ(result_text(json::parse(R"({"isError":true,"content":[{"type":"text","text":"bad"}]})")), "bad");
  EXPECT_EQ(result_text(json::parse(R"({})")), "Tool returned no content");
  EXPECT_EQ(result_text(json::parse(R"({"content":[{"type":"resource","resource":{"uri":"x"}}]})")),
            R"({"type":"resource","resource":{"uri":"x"}})");
  EXPECT_EQ(timeout_text(30), "timed out after 30s");
  EXPECT_EQ(timeout_text(1.5), "timed out after 1.5s");
}

}  // namespace
}  // namespace vexo::mcp
