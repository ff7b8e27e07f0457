// Reading what a user pastes: the command-line splitter, the input forms and the record's
// validation.
#include "vexo/mcp/mcp_input.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "vexo/mcp/shell_words.h"

namespace vexo::mcp {
namespace {

namespace json = boost::json;

// Pins the quoting rules: single quotes keep spaces, double quotes let a backslash escape a quote
// or a dollar sign but keep it before a letter such as n, and outside quotes a backslash makes the
// next character literal. Variables, ~ and wildcards come back untouched.
TEST(SplitCommandLine, SplitsLikeAShellWithoutExpanding) {
  struct Case {
    const char* line;
    std::vector<std::string> words;
  };
  // Quoted pieces that touch join into one word, so 'it''s' gives its and a''b gives ab. An empty
  // pair standing alone still counts as a word, while an empty line gives none.
  const Case cases[] = {
      {"npx -y @scope/pkg /tmp", {"npx", "-y", "@scope/pkg", "/tmp"}},
      {"  a \t b\n", {"a", "b"}},
      {"", {}},
      {"'one word' two", {"one word", "two"}},
      {R"("a \"quoted\" \$x" 'it''s')", {R"(a "quoted" $x)", "its"}},
      {R"(back\ slash \'q\')", {"back slash", "'q'"}},
      {R"("keep \n as is")", {R"(keep \n as is)"}},
      {"$HOME ~/x *.py", {"$HOME", "~/x", "*.py"}},
      {"a''b \"\"", {"ab", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_command_line(c.line), c.words) << c.line;

  struct Bad {
    const char* line;
    const char* error;
  };
  // The apostrophe in it's opens a quote that is never closed, and a backslash at the end has
  // nothing to escape.
  const Bad bad[] = {{"\"unclosed", "No closing quotation"},
                     {"it's", "No closing quotation"},
                     {"trailing\\", "No escaped character"}};
  for (const auto& b : bad) {
    try {
      split_command_line(b.line);
      // Reached only if the splitter accepts the bad line; without it such a row would pass
      // unnoticed.
      ADD_FAILURE() << b.line;
    } catch (const SplitError& e) {
      EXPECT_STREQ(e.what(), b.error) << b.line;
    }
  }
}

TEST(ParseMcpInput, ReadsAddressesConfigurationsAndCommandLines) {
  struct Case {
    const char* input;
    const char* name;
    const char* record;  // the whole record as JSON
  };
  // Rows worth knowing before a change: uvx some-server has no scoped package, so the first word
  // names it; in -v /usr/local/bin/tool the option is skipped and the path's last part is taken;
  // the first mcpServers row sends timeout 5 and still expects the default 30000; args beside a
  // command array are dropped.
  const Case cases[] = {
      {"npx -y @scope/server-files /tmp", "files",
       R"({"type":"stdio","command":["npx","-y","@scope/server-files","/tmp"],"env":{},"url":null,"headers":{},"enabled":true,"timeout":30000})"},
      {"uvx some-server", "uvx",
       R"({"type":"stdio","command":["uvx","some-server"],"env":{},"url":null,"headers":{},"enabled":true,"timeout":30000})"},
      {"npx @org/mcp-weather", "weather",
       R"({"type":"stdio","command":["npx","@org/mcp-weather"],"env":{},"url":null,"headers":{},"enabled":true,"timeout":30000})"},
      {"-v /usr/local/bin/tool", "tool",
       R"({"type":"stdio","command":["-v","/usr/local/bin/tool"],"env":{},"url":null,"headers":{},"enabled":true,"timeout":30000})"},
      {R"({"mcpServers":{"fs":{"command":"npx","args":["-y","pkg"],"env":{"K":"v"},"timeout":5},"b":{"url":"http://x"}}})",
       "fs",
       R"({"type":"stdio","command":["npx","-y","pkg"],"env":{"K":"v"},"url":null,"headers":{},"enabled":true,"timeout":30000})"},
      {R"({"mcpServers":{"fs":{"command":"npx"},"b":{"url":"http://x"}}})", "fs",
       R"({"type":"stdio","command":["npx"],"env":{},"url":null,"headers":{},"enabled":true,"timeout":30000})"},
      {R"({"command":"npx","args":["-y","pkg"]})", "server",
       R"({"type":"stdio","command":["npx","-y","pkg"],"env":{},"url":null,"headers":{},"enabled":true,"timeout":30000})"},
      {R"({"command":["node","s.js"],"args":["ignored"]})", "server",
       R"({"type":"stdio","command":["node","s.js"],"env":{},"url":null,"headers":{},"enabled":true,"timeout":30000})"},
      {R"({"url":"https://mcp.example.com/sse","type":"websocket"})", "example",
       R"({"type":"streamable_http","command":[],"env":{},"url":"https://mcp.example.com/sse","headers":{},"enabled":true,"timeout":30000})"},
      {R"({"url":"https://tools.example.com/sse","type":"sse","headers":{"X":"1"}})", "tools",
       R"({"type":"sse","command":[],"env":{},"url":"https://tools.example.com/sse","headers":{"X":"1"},"enabled":true,"timeout":30000})"},
      {R"({"name":"mine","url":"http://localhost:9000/mcp"})", "mine",
       R"({"type":"streamable_http","command":[],"env":{},"url":"http://localhost:9000/mcp","headers":{},"enabled":true,"timeout":30000})"},
      {"  https://api.github.com/mcp  ", "github",
       R"({"type":"streamable_http","command":[],"env":{},"url":"https://api.github.com/mcp","headers":{},"enabled":true,"timeout":30000})"},
      {"{not json", "{not",
       R"({"type":"stdio","command":["{not","json"],"env":{},"url":null,"headers":{},"enabled":true,"timeout":30000})"},
  };
  for (const auto& c : cases) {
    const auto [name, cfg] = parse_mcp_input(c.input);
    EXPECT_EQ(name, c.name) << c.input;
    // Boost.JSON objects keep insertion order, so this text comparison also fixes the order of the
    // keys. The record is written unmasked, which lets the env and header values be compared.
    EXPECT_EQ(json::serialize(cfg.to_json()), c.record) << c.input;
  }

  struct Bad {
    const char* input;
    const char* error;
  };
  // The last row shows a ConfigError from the record reaching the caller as InputError with its
  // message intact.
  const Bad bad[] = {
      {"", "Empty input"},
      {"  \n ", "Empty input"},
      {"{}", "Unrecognized JSON format"},
      {R"({"mcpServers":{}})", "mcpServers is empty"},
      {R"({"mcpServers":{"x":{"args":[]}}})", "Cannot parse server config for 'x'"},
      {"\"unclosed", "No closing quotation"},
      {R"({"command":"npx","env":{"K":1}})", "env.K: Input should be a valid string"},
  };
  for (const auto& b : bad) {
    // ConfigError and InputError are siblings under std::invalid_argument, so a ConfigError that
    // escaped would miss this handler and fail the test.
    try {
      parse_mcp_input(b.input);
      ADD_FAILURE() << b.input;
    } catch (const InputError& e) {
      EXPECT_STREQ(e.what(), b.error) << b.input;
    }
  }
  // InputShapeError derives from std::runtime_error, so a handler for InputError does not catch
  // it. One input has a string as the server, the other an array as mcpServers.
  EXPECT_THROW(parse_mcp_input(R"({"mcpServers":{"x":"npx"}})"), InputShapeError);
  EXPECT_THROW(parse_mcp_input(R"({"mcpServers":[1]})"), InputShapeError);
}

TEST(ParseMcpInput, NamesAServerAfterItsHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://mcp.example.com/sse", "example"}, {"https://www.Example.org", "example"},
      {"https://api.github.com/mcp", "github"},   {"http://localhost:8080/mcp", "localhost"},
      {"https://mcp.io/x", "mcp"},                {"https://user:pw@tools.example.com:8443/", "tools"},
      {"http://[::1]:9000/mcp", "::1"},            {"http:///path", "server"},
  };
  for (const auto& [url, name] : cases) EXPECT_EQ(name_from_url(url), name) << url;
}

TEST(ServerConfig, ValidatesEveryField) {
  // The key extra checks that unknown keys are ignored. The parsed JSON lives until the end of
  // this statement, which is enough because the record owns its strings.
  const auto c = MCPServerConfig::from_json(
      json::parse(R"({"type":"sse","url":"http://h/sse","headers":{"A":"b"},"enabled":false,"timeout":1500,"extra":1})")
          .as_object());
  EXPECT_EQ(c.type, "sse");
  EXPECT_EQ(c.url, "http://h/sse");
  EXPECT_FALSE(c.enabled);
  EXPECT_EQ(c.timeout, 1500);
  EXPECT_EQ(json::serialize(c.to_json(true)),
            R"({"type":"sse","command":[],"env":{},"url":"http://h/sse","headers":{"A":"********"},"enabled":false,"timeout":1500})");

  // Each row breaks one field. A bare string for command is refused here, though parse_mcp_input
  // accepts it, because server_object wraps it in an array before validation.
  const std::pair<const char*, const char*> bad[] = {
      {R"({"type":"ws"})", "type: Input should be 'stdio', 'sse' or 'streamable_http'"},
      {R"({"command":"npx"})", "command: Input should be a valid list"},
      {R"({"command":["a",1]})", "command: Input should be a list of strings"},
      {R"({"headers":[]})", "headers: Input should be a valid dictionary"},
      {R"({"enabled":"yes"})", "enabled: Input should be a valid boolean"},
      {R"({"timeout":1.5})", "timeout: Input should be a valid integer"},
      {R"({"url":5})", "url: Input should be a valid string"},
  };
  for (const auto& [text, error] : bad) {
    try {
      MCPServerConfig::from_json(json::parse(text).as_object());
      ADD_FAILURE() << text;
    } catch (const ConfigError& e) {
      EXPECT_STREQ(e.what(), error) << text;
    }
  }
}

}  // namespace
}  // namespace vexo::mcp
