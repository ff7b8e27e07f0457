// The language-server client against the scripted server of tests/fakes/lsp.
#include "vexo/lsp/lsp_client.h"

#include <signal.h>

#include <fstream>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "testing/run_io.h"
#include "testing/temp_dir.h"

namespace vexo::lsp {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using halvo::testing::run_io;
using halvo::testing::run_io_until;
using namespace std::chrono_literals;

// The fake with `script` (its log added), run by node from the search path.
ServerProcess start_fake(json::object script, const fs::path& log) {
  // The log path travels inside the script, so the fake knows where to write what it receives and
  // the tests read the same file back.
  script["log"] = log.string();
  halvo::process::Spec spec;
  spec.argv = {"node", HALVO_FAKE_LSP};
  spec.env = halvo::process::Environment::current();
  // The script is added to a copy of the current environment as JSON text; the rest, PATH
  // included, must stay for `node` to be found.
  spec.env.set("FAKE_LSP_SCRIPT", json::serialize(script));
  spec.in = halvo::process::Stream::pipe();
  spec.out = halvo::process::Stream::pipe();
  auto child = halvo::process::spawn(spec);
  return ServerProcess{child.pid, std::move(child.in), std::move(child.out)};
}

// What the fake received, one message each.
std::vector<json::object> received(const fs::path& log) {
  std::vector<json::object> out;
  std::ifstream in(log);
  // A log that does not exist reads as no messages, since the first getline fails; the shutdown
  // test relies on this after it removes the file. Each line has to hold a whole JSON object, or
  // parse throws.
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line).as_object());
  return out;
}

// Signal 0 delivers nothing and only asks whether the pid exists. An ended child that nobody has
// waited for still exists, so true for a child of ours means that it was reaped as well.
bool process_gone(int pid) { return ::kill(pid, 0) != 0; }

// Gives each test a directory and a log of its own. Clients started within one test share that
// log, so the messages of a later client follow those of the earlier ones, and counts taken from
// it cover them all.
class LspClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<LSPClient> client(json::object script, bool handshake = true) {
    auto proc = start_fake(std::move(script), log_);
    // Holds the latest server only: a further call of client() replaces it, so a test asks about a
    // process before it starts the next.
    pid_ = proc.pid;
    auto c = std::make_unique<LSPClient>(std::move(proc), "fake", dir_.path().string());
    c->start();
    // Tests that shorten the time-out or expect the handshake to fail pass false and call
    // initialize themselves.
    if (handshake) run_io(c->initialize(document_uri(dir_.path())));
    return c;
  }
  std::vector<json::object> messages(std::string_view method) const {
    std::vector<json::object> out;
    for (auto& m : received(log_)) {
      // Answers carry no "method" and are passed over here; a test that wants them goes through
      // received() itself.
      const auto* v = m.if_contains("method");
      if (v && v->as_string() == method) out.push_back(m);
    }
    return out;
  }
  halvo::testing::TempDir dir_{"lsp-client"};
  // Built from dir_, so it must be declared after it: members are initialized in the order of
  // declaration.
  fs::path log_ = dir_.path() / "received.jsonl";
  int pid_ = -1;
};

// Checks both directions with each pair. Encoding works on UTF-8 bytes, so é becomes two escapes,
// %C3%A9, and a percent sign in a name becomes %25, without which decoding would not give the same
// path back.
TEST(LspUris, PathsAreEncodedAndDecodedByTheSameRule) {
  const struct {
    const char* path;
    const char* uri;
  } cases[] = {
      {"/tmp/a b/c.ts", "file:///tmp/a%20b/c.ts"},
      {"/tmp/x/é@v1:~_-.ts", "file:///tmp/x/%C3%A9@v1:~_-.ts"},
      {"/tmp/q/50%#?.py", "file:///tmp/q/50%25%23%3F.py"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(document_uri(c.path), c.uri);
    EXPECT_EQ(uri_path(c.uri), c.path);
  }
  EXPECT_EQ(uri_path("untitled:Untitled-1"), "untitled:Untitled-1");
  // An escape cut short at the end is kept as text instead of being read past the end.
  EXPECT_EQ(uri_path("file:///a%2"), "/a%2");
  // The dot parts are resolved before encoding, so two spellings of one path give one URI.
  EXPECT_EQ(document_uri("/tmp/./x/../y.ts"), "file:///tmp/y.ts");
}

TEST_F(LspClientTest, SendsWholeTextsAndKeepsWhatIsPublished) {
  auto c = client({{"askConfiguration", true}, {"junkFrame", true}});
  const fs::path spaced = dir_.path() / "a b";
  fs::create_directories(spaced);
  const std::string file = (spaced / "x.ts").string();
  run_io(c->notify_file_opened(file, "const é = 1;\n", "typescript"));
  ASSERT_TRUE(run_io(c->wait_fresh(file, std::chrono::steady_clock::now() + 20s)));
  // The diagnostics published under the %20 URI are found under the plain path.
  auto d = c->get_diagnostics(file);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].at("message"), "version 0");
  EXPECT_EQ(d[0].at("range").at("start").at("character"), 1);
  run_io(c->notify_file_changed(file, "x"));
  // The list for version 0 is still stored, but sending version 1 has made it out of date.
  EXPECT_FALSE(c->fresh(file));
  ASSERT_TRUE(run_io(c->wait_fresh(file, std::chrono::steady_clock::now() + 20s)));
  EXPECT_EQ(c->get_diagnostics(file)[0].at("message"), "version 1");
  // A path never opened starts at version 1 too.
  const std::string other = (dir_.path() / "never.ts").string();
  run_io(c->notify_file_changed(other, "y"));
  ASSERT_TRUE(run_io(c->wait_fresh(other, std::chrono::steady_clock::now() + 20s)));
  EXPECT_TRUE(c->get_diagnostics((dir_.path() / "nothing.ts").string()).empty());

  const auto opened = messages("textDocument/didOpen");
  ASSERT_EQ(opened.size(), 1u);
  const auto& doc = opened[0].at("params").at("textDocument");
  EXPECT_EQ(doc.at("uri"), json::value("file://" + dir_.path().string() + "/a%20b/x.ts"));
  EXPECT_EQ(doc.at("text"), "const é = 1;\n");
  EXPECT_EQ(doc.at("version"), 0);
  const auto changed = messages("textDocument/didChange");
  // One change is for x.ts and one for never.ts. Both carry version 1, because versions are
  // counted for each path by itself: x.ts went from 0 to 1, never.ts began at 1.
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0].at("params").at("textDocument").at("version"), 1);
  // A change without a range replaces the whole document, which is how full texts are sent.
  EXPECT_EQ(changed[0].at("params").at("contentChanges"), (json::array{json::object{{"text", "x"}}}));
  EXPECT_EQ(changed[1].at("params").at("textDocument").at("version"), 1);

  // The handshake as sent, and the server's configuration request answered with a null each.
  const auto init = messages("initialize");
  ASSERT_EQ(init.size(), 1u);
  const auto& p = init[0].at("params").as_object();
  EXPECT_EQ(p.size(), 3u);
  EXPECT_TRUE(p.at("processId").is_null());
  EXPECT_EQ(p.at("capabilities").at("workspace").at("configuration"), true);
  EXPECT_EQ(p.at("capabilities").at("textDocument").at("hover").at("contentFormat"),
            (json::array{"markdown", "plaintext"}));
  EXPECT_EQ(messages("initialized").size(), 1u);
  bool answered = false;
  for (auto& m : received(log_)) {
    // A logged message with a "result" is an answer from the client, here to the server's request
    // with id 1000.
    if (m.contains("result") && m.at("id") == 1000) {
      EXPECT_EQ(m.at("result"), (json::array{nullptr, nullptr}));
      answered = true;
    }
  }
  EXPECT_TRUE(answered);
}

// Freshness cannot rest on the order of arrival alone. The list for "one" (version 0) comes in
// after "two" (version 1) was sent, and must still count as old.
TEST_F(LspClientTest, AListForAnOlderVersionIsNotFresh) {
  // The server answers each text late: the list for a text arrives when the next is sent.
  auto c = client({{"trail", true}});
  const std::string file = (dir_.path() / "late.ts").string();
  // Reads the stored list whether fresh or not, and gives an empty text while there is none.
  const auto message = [&] {
    const auto d = c->get_diagnostics(file);
    return d.empty() ? std::string() : std::string(d[0].at("message").as_string());
  };
  run_io(c->notify_file_opened(file, "one", "typescript"));
  run_io(c->notify_file_changed(file, "two"));
  ASSERT_TRUE(run_io_until([&] { return message() == "version 0"; }, 20s));
  EXPECT_FALSE(c->fresh(file));
  run_io(c->notify_file_changed(file, "three"));
  ASSERT_TRUE(run_io_until([&] { return message() == "version 1"; }, 20s));
  EXPECT_FALSE(c->fresh(file));
  // No further text is sent, so nothing prompts the list for version 2 and the wait has to run
  // out.
  EXPECT_FALSE(run_io(c->wait_fresh(file, std::chrono::steady_clock::now() + 50ms)));
}

TEST_F(LspClientTest, QueriesGiveListsAndNothingOnFailure) {
  const std::string file = (dir_.path() / "q.ts").string();
  struct Case {
    json::object script;
    std::size_t definitions, references;
  };
  const Case cases[] = {
      {{{"definition", "single"}, {"references", "list"}}, 1, 2},
      {{{"definition", "null"}, {"references", "null"}}, 0, 0},
      {{{"definition", "list"}, {"references", "single"}}, 2, 1},
  };
  // Each case starts a server of its own, while the log goes on; refs[0] below is therefore the
  // request of the first case.
  for (const auto& k : cases) {
    auto c = client(k.script);
    const auto defs = run_io(c->definition(file, 3, 4));
    EXPECT_EQ(defs.size(), k.definitions) << json::serialize(k.script);
    if (!defs.empty()) {
      EXPECT_EQ(defs[0].at("uri"), json::value(document_uri(file)));
    }
    EXPECT_EQ(run_io(c->references(file, 0, 0)).size(), k.references) << json::serialize(k.script);
    EXPECT_FALSE(run_io(c->hover(file, 0, 0)));  // null: nothing
    run_io(c->shutdown());
  }
  const auto refs = messages("textDocument/references");
  ASSERT_FALSE(refs.empty());
  EXPECT_EQ(refs[0].at("params").at("context"), (json::object{{"includeDeclaration", true}}));
  EXPECT_EQ(refs[0].at("params").at("position"), (json::object{{"line", 0}, {"character", 0}}));
}

TEST_F(LspClientTest, ALateAnswerIsDroppedAndAnEndFailsAtOnce) {
  const std::string file = (dir_.path() / "h.ts").string();
  auto late = client({{"hover", json::object{{"late", 300}, {"value", json::object{{"contents", "late"}}}}}});
  late->request_timeout = 50ms;
  EXPECT_FALSE(run_io(late->hover(file, 0, 0)));
  // The first hover gave up after 50 ms, before the delayed answer. The longer limit lets the
  // second one sit out the same delay.
  late->request_timeout = 20s;
  // The late answer arrives meanwhile and is dropped; the next one is matched by its own id.
  auto next = run_io(late->hover(file, 0, 0));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->at("contents"), "late");
  run_io(late->shutdown());

  // A server that ends, or whose output can no longer be read, while a hover waits: the hover
  // gives nothing at once, not after 45 s, and so does every later request.
  for (const char* end : {"exit", "huge", "badLength"}) {
    // client() also sets pid_, so the check at the end of the pass is about this server.
    auto dying = client({{"hover", end}});
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(run_io(dying->hover(file, 0, 0))) << end;
    // This client keeps the default limit of 45 s, so ending within 20 s shows that the end of the
    // output, not the time-out, released the hover.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 20s) << end;
    EXPECT_TRUE(dying->ended()) << end;
    EXPECT_TRUE(run_io(dying->definition(file, 0, 0)).empty()) << end;
    run_io(dying->shutdown());
    EXPECT_TRUE(run_io_until([&] { return process_gone(pid_); }, 10s)) << end;
  }
}

TEST_F(LspClientTest, ShutdownSendsNothingBeforeTheHandshakeAndStopsTheProcess) {
  auto c = client({{"initialize", "silent"}}, false);
  c->request_timeout = 100ms;
  EXPECT_THROW(run_io(c->initialize(document_uri(dir_.path()))), std::exception);
  // Drops what the failed handshake logged, so that the check below sees only what shutdown itself
  // sent.
  fs::remove(log_);
  run_io(c->shutdown());
  EXPECT_TRUE(received(log_).empty());
  // Asked once, without polling: shutdown has to return only after the process is gone.
  EXPECT_TRUE(process_gone(pid_));

  auto ok = client({});
  run_io(ok->shutdown());
  EXPECT_EQ(messages("shutdown").size(), 1u);
  EXPECT_EQ(messages("exit").size(), 1u);
  EXPECT_TRUE(process_gone(pid_));

  auto refused = client({{"initialize", "error"}}, false);
  // Written out instead of EXPECT_THROW because the text matters too: the server's error message
  // must arrive unchanged. ADD_FAILURE does not leave the test, so the shutdown below still runs.
  try {
    run_io(refused->initialize(document_uri(dir_.path())));
    ADD_FAILURE() << "initialize succeeded";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "cannot start here");
  }
  run_io(refused->shutdown());
}

}  // namespace
}  // namespace vexo::lsp
