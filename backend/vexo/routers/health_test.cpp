// The health router: liveness, the session table's sequences, tracked subprocesses, chat
// status and client errors.
#include <signal.h>
#include <sys/wait.h>

#include <gmock/gmock.h>


#include "process/spawn.h"
#include "vexo/hub/sessions.h"
#include "vexo/routers/routers.h"
#include "vexo/routers/test_support.h"
#include "vexo/tools/subprocess_registry.h"
#include "testing/log_capture.h"


namespace vexo::routers {
namespace {

using namespace test_support;
using ::testing::HasSubstr;

// Sends requests through an app that holds just the health router. Sessions and active chats are
// process-wide, so they are cleared both before and after a test to keep entries from leaking into
// the next one.
class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_process_state();
    sessions().clear();
    active_chats().clear();
    app_.include(health_router());
  }
  void TearDown() override {
    sessions().clear();
    active_chats().clear();
    // The registry is emptied before the children are reaped, so it does not go on listing pids
    // that the system may hand out again.
    for (const auto& p : tools::tracked()) tools::untrack(p.pid);
    // Children not reaped yet: their pids cannot have been reused.
    for (pid_t pid : children_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Puts a conversation straight into the session table, with user messages "m0", "m1" and so on;
  // a count of 0 leaves the history empty.
  AgentContextPtr add_sequence(const std::string& id, int messages, bool paused,
                               std::string name = "Zarel") {
    auto ctx = std::make_shared<AgentContext>();
    ctx->sequence_id = id;
    ctx->agent_name = std::move(name);
    ctx->is_paused = paused;
    for (int i = 0; i < messages; ++i)
      ctx->messages.push_back(json::object{{"role", "user"}, {"content", "m" + std::to_string(i)}});
    sessions().put(id, ctx);
    return ctx;
  }
  // A child that sleeps in its own process group, as tools start them.
  pid_t start_child() {
    halvo::process::Spec spec;
    spec.argv = {"sleep", "30"};
    spec.env = halvo::process::Environment::current();
    const pid_t pid = halvo::process::spawn(spec).pid;
    // Noted at once, so TearDown also ends the child when the test stops early at a failed
    // assertion.
    children_.push_back(pid);
    return pid;
  }
  net::App app_;
  // The children still to be killed and waited for. A test that reaps one itself must take it out
  // of this list.
  std::vector<pid_t> children_;
};

TEST_F(HealthTest, RootAnswersHealthy) {
  auto r = call(app_, "GET", "/");
  ASSERT_EQ(r.status, 200);
  const auto o = r.json().as_object();
  EXPECT_EQ(o.at("service"), "Halvo Zadaz");
  EXPECT_EQ(o.at("version"), "1.0.0");
  EXPECT_EQ(o.at("status"), "healthy");
  // The time carries a numeric UTC offset, not a "Z".
  EXPECT_THAT(std::string(o.at("time").as_string()), ::testing::EndsWith("+00:00"));
}

TEST_F(HealthTest, SequencesListShowAndDelete) {
  // "b" goes in before "a", so the expected list below shows the order of insertion and not an
  // alphabetical one.
  add_sequence("b", 2, false);
  add_sequence("a", 0, true, "Nova");
  auto list = call(app_, "GET", "/sequences");
  EXPECT_EQ(list.json(), json::parse(R"({"sequences":[
      {"id":"b","message_count":2,"is_paused":false,"agent_name":"Zarel"},
      {"id":"a","message_count":0,"is_paused":true,"agent_name":"Nova"}]})"));

  auto one = call(app_, "GET", "/sequences/b");
  EXPECT_EQ(one.json(), json::parse(R"({"id":"b","messages":[{"role":"user","content":"m0"},
      {"role":"user","content":"m1"}],"is_paused":false,"agent_name":"Zarel"})"));

  EXPECT_EQ(call(app_, "DELETE", "/sequences/b").json(), json::parse(R"({"deleted":"b"})"));
  // After the deletion both methods must answer 404: a repeated DELETE is not quietly accepted.
  for (const char* method : {"DELETE", "GET"}) {
    auto gone = call(app_, method, "/sequences/b");
    EXPECT_EQ(gone.status, 404) << method;
    EXPECT_EQ(gone.json(), json::parse(R"({"detail":"Sequence not found"})"));
  }
  // The other sequence has to survive the deletion.
  EXPECT_EQ(sessions().size(), 1u);
}

// The steps build on each other: three children are tracked, unknown pids leave them alone, one is
// killed by pid, and a request without a pid takes the remaining two.
TEST_F(HealthTest, ScriptsAreListedAndKilled) {
  const pid_t a = start_child();
  const pid_t b = start_child();
  const pid_t c = start_child();
  ASSERT_TRUE(tools::track(a, "execute_terminal", {"sleep", "30"}, "seq-1"));
  ASSERT_TRUE(tools::track(b, "run_app", {"sleep", "30"}, "seq-2"));
  ASSERT_TRUE(tools::track(c, "run_app", {"sleep", "30"}, "seq-2"));

  auto running = call(app_, "GET", "/api/scripts/running").json().at("running").as_array();
  ASSERT_EQ(running.size(), 3u);
  for (const auto& p : running) {
    EXPECT_EQ(p.at("cmd"), "sleep 30");
    EXPECT_TRUE(p.as_object().contains("age_seconds"));
  }

  // This pid fits into an int, so it passes the route's range check and is turned down by kill_one
  // as untracked. The -1 below already fails the range check. Both count as 0 killed, not as
  // errors.
  EXPECT_EQ(call(app_, "POST", "/api/scripts/kill", R"({"pid":999999999})").json(),
            json::parse(R"({"killed":0})"));
  EXPECT_EQ(call(app_, "POST", "/api/scripts/kill", R"({"pid":-1})").json(),
            json::parse(R"({"killed":0})"));
  // Neither request may have touched the three tracked children.
  EXPECT_EQ(tools::tracked().size(), 3u);

  EXPECT_EQ(call(app_, "POST", "/api/scripts/kill", "{\"pid\":" + std::to_string(a) + "}").json(),
            json::parse(R"({"killed":1})"));
  int status = 0;
  // The killed process is a child of the test, so the test has to collect it. waitpid blocks until
  // the child has ended, which makes the status check below free of timing.
  ASSERT_EQ(::waitpid(a, &status, 0), a);
  children_.erase(
      std::find(children_.begin(), children_.end(), a));  // reaped: never signal it again
  // The child must have died from a signal, not from its sleep running out.
  EXPECT_TRUE(WIFSIGNALED(status));

  // No pid means all: `b` and `c` are still tracked, hence 2. They stay in the list of children,
  // and TearDown collects them.
  EXPECT_EQ(call(app_, "POST", "/api/scripts/kill", "{}").json(), json::parse(R"({"killed":2})"));
  EXPECT_TRUE(tools::tracked().empty());
  // With nothing left to kill the answer is 0 and still a success.
  EXPECT_EQ(call(app_, "POST", "/api/scripts/kill", "{}").json(), json::parse(R"({"killed":0})"));
  // A pid of the wrong type is refused and must not be taken for a missing one, which would kill
  // everything.
  EXPECT_EQ(call(app_, "POST", "/api/scripts/kill", R"({"pid":"x"})").status, 422);
}

// Plays one conversation through begin, beat and end. Each row starts from the state the previous
// one left, so the order of the rows matters.
TEST_F(HealthTest, ChatStatusLifecycle) {
  struct Step {
    std::string path;
    std::string body;
    std::string reply;
    std::optional<std::pair<std::string, std::string>> entry;  // title, phase; nullopt: none
  };
  // The rows cover a beat before any begin, a blank title that becomes "Chat", a second begin that
  // replaces the title, and an empty or absent phase that keeps "streaming". A begin without a
  // title then resets both title and phase, and the repeated end is still answered with `ok` true.
  const Step steps[] = {
      {"chat-beat", R"({"conversation_id":"c1","phase":"streaming"})", R"({"ok":false})",
       std::nullopt},
      {"chat-begin", R"({"conversation_id":"c1","title":"   "})", R"({"ok":true})",
       std::pair{"Chat", "generating"}},
      {"chat-begin", R"({"conversation_id":"c1","title":"  Pricing call  "})", R"({"ok":true})",
       std::pair{"Pricing call", "generating"}},
      {"chat-beat", R"({"conversation_id":"c1","phase":"streaming"})", R"({"ok":true})",
       std::pair{"Pricing call", "streaming"}},
      {"chat-beat", R"({"conversation_id":"c1","phase":""})", R"({"ok":true})",
       std::pair{"Pricing call", "streaming"}},
      {"chat-beat", R"({"conversation_id":"c1"})", R"({"ok":true})",
       std::pair{"Pricing call", "streaming"}},
      {"chat-begin", R"({"conversation_id":"c1"})", R"({"ok":true})",
       std::pair{"Chat", "generating"}},
      {"chat-end", R"({"conversation_id":"c1"})", R"({"ok":true})", std::nullopt},
      {"chat-end", R"({"conversation_id":"c1"})", R"({"ok":true})", std::nullopt},
  };
  double last_seen = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.path + " " + s.body);
    auto r = call(app_, "POST", "/api/status/" + s.path, s.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), json::parse(s.reply));
    auto it = active_chats().find("c1");
    if (!s.entry) {
      EXPECT_EQ(it, active_chats().end());
      // Without an entry there is nothing to compare, and the iterator must not be read.
      continue;
    }
    // An assertion, since going on would read through the end iterator.
    ASSERT_NE(it, active_chats().end());
    EXPECT_EQ(it->second.title, s.entry->first);
    EXPECT_EQ(it->second.phase, s.entry->second);
    // Equal times are allowed, because two quick requests may read the same clock value.
    EXPECT_GE(it->second.last_seen, last_seen);
    last_seen = it->second.last_seen;
  }
  // The last rows ended the chat, so the refused requests below start from an empty table, and the
  // same check after them shows that they added nothing.
  EXPECT_TRUE(active_chats().empty());
  for (const char* path : {"chat-begin", "chat-beat", "chat-end"}) {
    // The id is missing here and has the wrong type in the next request; all three routes must
    // refuse both.
    EXPECT_EQ(call(app_, "POST", std::string("/api/status/") + path, R"({"title":"x"})").status,
              422);
    EXPECT_EQ(
        call(app_, "POST", std::string("/api/status/") + path, R"({"conversation_id":5})").status,
        422);
  }
  EXPECT_TRUE(active_chats().empty());
}

TEST_F(HealthTest, ClientErrorsGoToTheLog) {
  // Held in an optional so that reset() can end the capture before the results are checked.
  auto logs = std::make_optional<halvo::testing::LogCapture>();
  const auto a = call(app_, "POST", "/api/client-error",
                      R"({"source":"chat","error":"stream failed","conversation_id":"c9"})");
  const auto b = call(app_, "POST", "/api/client-error", "{}");
  // An error that is an object, not a string, has to reach the log as JSON.
  const auto c = call(app_, "POST", "/api/client-error", R"({"error":{"code":5}})");
  const auto bad = call(app_, "POST", "/api/client-error", "[1]");
  const std::string out = logs->text();
  logs.reset();
  EXPECT_EQ(a.json(), json::parse(R"({"ok":true})"));
  EXPECT_EQ(b.json(), json::parse(R"({"ok":true})"));
  EXPECT_EQ(bad.status, 422);
  // Four requests give three lines, as the refused "[1]" must not be logged. The empty body shows
  // the fallbacks: "unknown" for the source and nothing for the other two.
  EXPECT_EQ(out,
            "error: [CLIENT] chat: stream failed (conversation=c9)\n"
            "error: [CLIENT] unknown:  (conversation=)\n"
            "error: [CLIENT] unknown: {\"code\":5} (conversation=)\n");
  (void)c;
}

}  // namespace
}  // namespace vexo::routers
