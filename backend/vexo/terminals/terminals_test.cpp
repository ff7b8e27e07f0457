// Background terminals against real shells.
#include "vexo/terminals/terminals.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "vexo/agent/test_processes.h"
#include "vexo/agent/test_support.h"
#include "vexo/senses/sensory_hub.h"

namespace vexo::terminals {
namespace {

using namespace std::chrono_literals;
using test_support::run_io;
using test_support::run_io_until;

// The shell's pid also serves as its process group id, so a background child that outlives the
// shell still counts here.
bool group_left(int pid) { return test_support::live_in_group(pid) > 0; }

// The manager is one per process, so each test must leave it empty: several tests count all
// terminals, or those of "seq-1", and expect only their own.
class TerminalsTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::install_test_settings(dir_.path() / "data"); }
  // Runs before dir_ is destroyed, so no shell is left working in a directory that is being
  // deleted.
  void TearDown() override { run_io(manager().shutdown()); }

  static TerminalManager& manager() { return get_terminal_manager(); }
  // Each terminal started here belongs to the conversation "seq-1". The empty working directory
  // stands for the workspace, as to_dict() shows in KeepsOutputEventsAndALogFile.
  TerminalPtr start(const std::string& command, std::optional<std::string> name = std::nullopt) {
    return run_io(manager().create_terminal(command, "seq-1", "", std::move(name)));
  }
  // Waits for both conditions because they can come apart: a shell that closes its output is
  // "stopped" before it has an exit code.
  static bool ends(const TerminalPtr& t) {
    return run_io_until([&] { return t->status == "stopped" && t->exit_code; }, 10s);
  }

  test_support::TempDir dir_;
};

TEST(TerminalLines, FindsMarkersUrlsAndPorts) {
  struct Case {
    const char* line;
    std::vector<std::string> urls;
    std::vector<long long> local_ports;  // of those URLs
    std::vector<long long> mentions;
  };
  // Closing punctuation is cut from a URL, but the balanced bracket of "A_(b)" stays. A local port
  // needs a local host and a valid number: 8443 belongs to example.com, 99999 is above 65535,
  // "abc" is no number. Mentions ignore case and word starts, so "report 7" gives 7, while
  // "Port:x" has no digits and gives nothing.
  const Case cases[] = {
      {"  ➜  Local:   http://localhost:5173/\n", {"http://localhost:5173/"}, {5173}, {}},
      {"see https://example.com:8443/x<br> and \"http://127.0.0.1:8000\"\n",
       {"https://example.com:8443/x", "http://127.0.0.1:8000"}, {8000}, {}},
      {"http://LOCALHOST:99999/ http://localhost:abc/ http://localhost/", {"http://LOCALHOST:99999/",
       "http://localhost:abc/", "http://localhost/"}, {}, {}},
      {"Server listening on port 3000, PORT: 8080, report 7, Port:x\n", {}, {}, {3000, 8080, 7}},
      {"httpx://nothing http:/ either http://", {}, {}, {}},
      {"Serving on 0.0.0.0 (http://127.0.0.1:8000/) ... see http://w.org/A_(b). Or http://x.io/?q=1,",
       {"http://127.0.0.1:8000/", "http://w.org/A_(b)", "http://x.io/?q=1"}, {8000}, {}},
  };
  for (const auto& c : cases) {
    const auto urls = find_urls(c.line);
    EXPECT_EQ(urls, c.urls) << c.line;
    std::vector<long long> ports;
    for (const auto& u : urls) {
      // A URL without a local port is skipped, so the list can be shorter than the URLs.
      if (auto p = local_port(u)) ports.push_back(*p);
    }
    EXPECT_EQ(ports, c.local_ports) << c.line;
    // Mentions are sought in the whole line, but the port inside a URL is not one: the first case
    // has 5173 as a local port and no mention.
    EXPECT_EQ(find_port_mentions(c.line), c.mentions) << c.line;
  }

  // The first marker has no priority, so the search passes over it and takes the second. The
  // blanks after the marker and the line end are not part of the message.
  const auto m = find_event_marker("x [VEXO_EVENT:nope] [VEXO_EVENT:build_failed:critical]   Compilation failed\r\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, "build_failed");
  EXPECT_EQ(m->priority, "critical");
  EXPECT_EQ(m->message, "Compilation failed");
  // An empty type and a marker without its closing bracket both fail to match.
  EXPECT_FALSE(find_event_marker("[VEXO_EVENT::high] [VEXO_EVENT:a:b c"));

  const auto at = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 12h + 3min + 4s;
  // The command is cut to 30 characters: "npm run dev -- --port 3000" is 26, " && " fills the rest
  // and "more" is lost. Blanks and ampersands become underscores, hyphens stay.
  EXPECT_EQ(log_file_name("T001", at, "npm run dev -- --port 3000 && more"),
            "T001_20240501_120304_npm_run_dev_--_--port_3000____.log");
  // A letter outside ASCII is kept, while dots and slashes are replaced, so a command cannot put a
  // path into the file name.
  EXPECT_EQ(log_file_name("T002", at, "écho ../x"), "T002_20240501_120304_écho____x.log");
}

TEST_F(TerminalsTest, KeepsOutputEventsAndALogFile) {
  // The manager outlives the test: its callbacks hold what they change.
  auto seen = std::make_shared<std::vector<std::string>>();
  manager().register_event_callback([seen](const TerminalEvent& e) { seen->push_back(e.event_type); });
  // A callback that throws must not stop the recording of events or keep the other callback from
  // hearing the later ones.
  manager().register_event_callback([](const TerminalEvent&) { throw std::runtime_error("boom"); });
  // Six lines: a URL, the same URL again, a URL that is not local, a port mention, a marker, and a
  // last line without its line end.
  const auto t = start(
      "printf 'http://localhost:5173/\\nhttp://localhost:5173/\\nhttps://example.com:8443/x\\n"
      "Server listening on port 3000\\n[VEXO_EVENT:build_failed:critical]   Compilation failed\\n"
      "no line end'");
  EXPECT_TRUE(t->id.starts_with("T")) << t->id;
  EXPECT_EQ(t->id.size(), 4u);
  EXPECT_EQ(t->status, "running");
  ASSERT_TRUE(ends(t));

  EXPECT_EQ(t->exit_code, 0);
  EXPECT_EQ(t->detected_urls, (std::vector<std::string>{"http://localhost:5173/", "https://example.com:8443/x"}));
  // 5173 comes from the local URL and 3000 from the mention; the 8443 of example.com is left out.
  EXPECT_EQ(t->detected_ports, (std::vector<long long>{5173, 3000}));
  // Two URLs and one marker make three events. The repeated URL and the port mention add none.
  ASSERT_EQ(t->events.size(), 3u);
  EXPECT_EQ(t->events[0].message, "URL detected: http://localhost:5173/");
  EXPECT_EQ(t->events[0].priority, "high");
  EXPECT_EQ(t->events[2].event_type, "build_failed");
  // The raw line keeps marker, blanks and line end, unlike the trimmed message.
  EXPECT_EQ(t->events[2].raw_line, "[VEXO_EVENT:build_failed:critical]   Compilation failed\n");
  EXPECT_EQ(*seen, (std::vector<std::string>{"url_detected", "url_detected", "build_failed"}));
  // The second argument filters by priority; the URL events are "high" and drop out.
  EXPECT_EQ(manager().get_terminal_events(t->id, "critical").size(), 1u);
  EXPECT_TRUE(manager().get_terminal_events("T999").empty());
  // The sensory hub has the terminal's channel, its addresses and its events.
  const auto& hub = senses::get_sensory_hub();
  // The cast also gives null for a channel of another kind, so the assertion below covers both a
  // missing and a wrong channel.
  const auto* ch = dynamic_cast<const senses::TerminalChannel*>(hub.get_channel("terminal_" + t->id));
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(ch->state, senses::ChannelState::active);
  EXPECT_EQ(ch->detected_urls, t->detected_urls);
  ASSERT_EQ(ch->events.size(), 3u);
  const senses::SensoryEvent& last = hub.events().back();
  EXPECT_EQ(last.channel_type, senses::ChannelType::terminal);
  EXPECT_EQ(last.event_type, "build_failed");
  EXPECT_EQ(last.priority, "critical");
  EXPECT_EQ(last.content, "Compilation failed");
  EXPECT_EQ(last.metadata.at("raw_line").as_string(), "[VEXO_EVENT:build_failed:critical]   Compilation failed\n");
  EXPECT_EQ(last.sequence_id, "seq-1");
  // The test never creates the sequence "seq-1"; the hub has it as "auto" from the terminal's use.
  EXPECT_EQ(hub.get_sequence("seq-1")->source, "auto");
  EXPECT_FALSE(manager().get_terminal_output("T999"));

  // The unfinished last line counts as a line, and no line end is added to it.
  EXPECT_EQ(t->get_recent_output(2), "[VEXO_EVENT:build_failed:critical]   Compilation failed\nno line end");
  // 50 is more than the six lines there are, so this compares the log file with the whole output.
  EXPECT_EQ(test_support::read_file(t->log_path()), t->get_recent_output(50));
  EXPECT_EQ(t->log_path().parent_path(), config::settings().TERMINAL_LOGS_DIR);

  const auto d = t->to_dict();
  EXPECT_EQ(d.at("status").as_string(), "stopped");
  EXPECT_EQ(d.at("output_lines").as_uint64(), 6u);
  EXPECT_EQ(d.at("events_count").as_uint64(), 3u);
  EXPECT_TRUE(d.at("name").is_null());
  EXPECT_EQ(d.at("working_dir").as_string(), config::settings().WORKSPACE_DIR.string());
  EXPECT_TRUE(d.at("stopped_at").is_string());
  // A stopped terminal neither stops nor takes input.
  EXPECT_FALSE(run_io(manager().stop_terminal(t->id)));
  EXPECT_FALSE(run_io(manager().send_input(t->id, "x\n")));
}

TEST_F(TerminalsTest, BoundsItsBufferAndSplitsLongLines) {
  // The closing echo ends the long line, so the output is 501 short lines and one of 70000 bytes
  // that has to be split.
  const auto t = start("seq 1 501; head -c 70000 /dev/zero | tr '\\0' a; echo");
  ASSERT_TRUE(ends(t));
  // 503 entries go into a buffer that holds 500, so the oldest three, "1" to "3", fall out.
  ASSERT_EQ(t->output_buffer.size(), kMaxBufferLines);
  EXPECT_EQ(t->output_buffer[0], "4\n");  // 501 numbers and two pieces of the long line
  EXPECT_EQ(t->output_buffer[497], "501\n");
  // The first piece has no line end, as the line goes on in the next entry; only the last piece
  // carries it.
  EXPECT_EQ(t->output_buffer[498], std::string(kMaxLineBytes, 'a'));
  EXPECT_EQ(t->output_buffer[499], std::string(70000 - kMaxLineBytes, 'a') + "\n");
  // Counts what the buffer holds now, not the 503 entries that passed through it.
  EXPECT_EQ(t->to_dict().at("output_lines").as_uint64(), kMaxBufferLines);
}

TEST_F(TerminalsTest, StopEndsTheWholeGroup) {
  struct Case {
    const char* command;
    bool force;
  };
  // An ignored TERM is inherited by the children of the shell, so in the second case both sleeps
  // survive it as well and the whole group needs the kill.
  const Case cases[] = {
      {"sleep 30 & sleep 30", false},
      {"trap '' TERM; echo ready; sleep 30 & sleep 30", false},  // killed after the grace
      {"sleep 30 & sleep 30", true},
  };
  for (const auto& c : cases) {
    const auto t = start(c.command);
    // Copied before the stop, since the group is checked by number after it.
    const int pid = *t->pid;
    if (std::string_view(c.command).starts_with("trap")) {
      // "ready" proves that the trap is set. A TERM sent earlier would end the shell at once and
      // the grace would go untested.
      ASSERT_TRUE(run_io_until([&] { return t->get_recent_output() == "ready\n"; }, 10s));
    }
    EXPECT_TRUE(run_io(manager().stop_terminal(t->id, c.force))) << c.command;
    EXPECT_EQ(t->status, "stopped");
    EXPECT_TRUE(t->stopped_at);
    // Polled, because the background sleep may vanish a little after the stop returns.
    EXPECT_TRUE(run_io_until([&] { return !group_left(pid); }, 5s)) << c.command;
    EXPECT_FALSE(run_io(manager().stop_terminal(t->id, c.force))) << c.command;
  }
  EXPECT_FALSE(run_io(manager().stop_terminal("T999")));
}

TEST_F(TerminalsTest, TakesInputAndRestarts) {
  // The sleep keeps the shell alive after its answer, so the restart below meets a running
  // terminal.
  const auto t = start("read answer; echo \"got $answer\"; sleep 30", "asker");
  EXPECT_TRUE(run_io(manager().send_input(t->id, "yes\n")));
  // The exact match also shows that the input is not echoed into the output.
  EXPECT_TRUE(run_io_until([&] { return t->get_recent_output() == "got yes\n"; }, 10s))
      << t->get_recent_output();
  EXPECT_FALSE(run_io(manager().send_input("T999", "x")));

  const int old_pid = *t->pid;
  const auto again = run_io(manager().restart_terminal(t->id));
  ASSERT_TRUE(again);
  EXPECT_NE(again->id, t->id);
  EXPECT_EQ(t->status, "stopped");
  EXPECT_EQ(again->status, "running");
  EXPECT_EQ(again->command, t->command);
  EXPECT_EQ(again->name, "asker");
  // After a restart two terminals bear the name, and the lookup returns the earlier, stopped one.
  EXPECT_EQ(manager().get_terminal_by_name("asker"), t);
  EXPECT_TRUE(run_io_until([&] { return !group_left(old_pid); }, 5s));
  EXPECT_FALSE(run_io(manager().restart_terminal("T999")));
  EXPECT_EQ(manager().get_terminals_for_sequence("seq-1").size(), 2u);
  EXPECT_TRUE(manager().get_terminals_for_sequence("other").empty());
  EXPECT_EQ(manager().get_running_terminals(), std::vector<TerminalPtr>{again});
}

TEST_F(TerminalsTest, AFailedStartStaysAsAnError) {
  // The working directory does not exist, so the start throws, yet the terminal stays listed with
  // its error and without a pid.
  EXPECT_THROW(run_io(manager().create_terminal("true", "seq-1", (dir_.path() / "missing").string())),
               std::system_error);
  const auto& all = manager().get_all_terminals();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0]->status, "error");
  EXPECT_FALSE(all[0]->pid);
}

TEST_F(TerminalsTest, ShutdownEndsEveryTerminalAndTheCounterGoesOn) {
  const auto a = start("sleep 30");
  const auto b = start("exec >/dev/null 2>&1; sleep 30");  // its output ends, its shell runs on
  ASSERT_TRUE(run_io_until([&] { return b->status == "stopped"; }, 10s));
  // Taken before the shutdown, which empties the manager's list.
  const int pa = *a->pid, pb = *b->pid;
  run_io(manager().shutdown());
  EXPECT_TRUE(manager().get_all_terminals().empty());
  EXPECT_TRUE(run_io_until([&] { return !group_left(pa) && !group_left(pb); }, 5s));
  const auto next = start("true");
  // Ids are not used again after a shutdown: if b was T002, the next terminal is T003.
  EXPECT_EQ(std::stoi(next->id.substr(1)), std::stoi(b->id.substr(1)) + 1);
}

TEST(TerminalFollowers, AFullQueueLosesTheLineForThatFollowerOnly) {
  // Built directly, without a shell or the manager, so the lines arrive exactly as the test adds
  // them.
  VirtualTerminal t("T900", std::nullopt, "seq", "x", "/");
  auto a = t.subscribe_output();
  for (int i = 0; i < 999; ++i) t.add_output("l\n");
  // The second follower joins after 999 lines and gets none of them; a queue starts empty.
  auto b = t.subscribe_output();
  t.add_output("1000th\n");
  t.add_output("lost for a\n");
  // The 1000th line fills the first queue, and the next one is dropped for it: the newest line is
  // lost, not the oldest.
  EXPECT_EQ(a->size(), OutputQueue::kCapacity);
  EXPECT_EQ(a->take().back(), "1000th\n");
  EXPECT_EQ(b->take(), (std::vector<std::string>{"1000th\n", "lost for a\n"}));
  t.add_output("after\n");
  // Taking the lines empties the queue, so the follower receives again, without the line it lost.
  EXPECT_EQ(a->take(), std::vector<std::string>{"after\n"});
  t.unsubscribe_output(a);
  t.unsubscribe_output(a);  // not subscribed any more: ignored
  t.add_output("b only\n");
  EXPECT_EQ(a->size(), 0u);
  EXPECT_EQ(b->take().back(), "b only\n");
  EXPECT_EQ(t.followers(), 1u);
  // 1003 lines were added in all; the buffer keeps its own limit, whatever the followers take.
  EXPECT_EQ(t.output_buffer.size(), kMaxBufferLines);
}

TEST_F(TerminalsTest, FollowersGetEveryLineThenTheEndWithItsCode) {
  // The shell waits in read until the input comes, so both followers subscribe before there is any
  // output.
  auto t = start("read x; echo got $x; exit 3");
  auto q1 = t->subscribe_output();
  auto q2 = t->subscribe_output();
  EXPECT_FALSE(q1->ended());
  ASSERT_TRUE(run_io(manager().send_input(t->id, "yes\n")));
  run_io(t->wait_ended());
  EXPECT_TRUE(t->ended());
  EXPECT_EQ(t->exit_code, 3);
  for (const auto& q : {q1, q2}) {
    EXPECT_TRUE(q->ended());
    // The end travels beside the lines, not as one of them, so an ended queue still hands over
    // what it holds.
    EXPECT_EQ(q->take(), std::vector<std::string>{"got yes\n"});
  }
  // A follower that comes after the end learns it at once.
  EXPECT_TRUE(t->subscribe_output()->ended());
  // A second wait after the end returns instead of hanging.
  run_io(t->wait_ended());

  // A stop ends it too, once its shell is reaped.
  auto s = start("sleep 30");
  auto q = s->subscribe_output();
  ASSERT_TRUE(run_io(manager().stop_terminal(s->id)));
  run_io(q->wait());
  run_io(s->wait_ended());
  EXPECT_TRUE(q->ended());
  // A shell ended by a signal has the negated signal number as its exit code.
  EXPECT_EQ(s->exit_code, -SIGTERM);
}

}  // namespace
}  // namespace vexo::terminals
