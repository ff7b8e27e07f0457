/*
 * Feeds hand-written JSON events to ChatRelay and to the process-wide opencode manager and checks
 * what comes out. The relay tests follow one session from its first status to its end, so each
 * event's result depends on those before it. The manager test sends envelopes to two subscribers
 * and counts what lands in each queue, then drains and closes one. The last test pins the build
 * folder names and the percent-encoding of path segments.
 */
#include "vexo/coding/opencode_manager.h"

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vexo/agent/test_support.h"
#include "vexo/coding/chat_relay.h"

namespace vexo::coding {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test_support::run_io;
using test_support::TempDir;

// Throws when the text is not valid JSON or not an object, so a typing slip in a case fails the
// test at once.
json::object event(std::string_view text) { return json::parse(text).as_object(); }

TEST(ChatRelay, EventsBecomeTheChatLines) {
  // With `false` a permission question is passed on as a permission_request line; the relay built
  // with `true` further down answers the same event with an approval instead.
  ChatRelay relay("ses_1", false);
  // The order of the cases is part of the test, as one relay handles them all. An idle status
  // before any busy one gives no line, while the same status after the table ends the chat.
  // Likewise msg_u1 is announced and the later msg_u2 is not. The expected lines are written
  // without their final line break.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {R"({"type":"session.status","properties":{"sessionID":"ses_1","status":{"type":"idle"}}})", {}},
      {R"({"type":"session.status","properties":{"sessionID":"ses_1","status":{"type":"busy"}}})", {}},
      {R"({"type":"message.updated","properties":{"info":{"id":"msg_u1","role":"user"}}})",
       {R"({"type":"user_message_id","opencode_message_id":"msg_u1"})"}},
      {R"({"type":"message.updated","properties":{"info":{"id":"msg_u2","role":"user"}}})", {}},
      {R"({"type":"message.part.delta","properties":{"field":"text","delta":"Sal"}})",
       {R"({"type":"delta","delta":"Sal"})"}},
      {R"({"type":"message.part.delta","properties":{"field":"text","delta":"ut é"}})",
       {R"({"type":"delta","delta":"ut \u00e9"})"}},
      {R"({"type":"message.part.delta","properties":{"field":"text","delta":""}})", {}},
      {R"({"type":"message.part.delta","properties":{"field":"reasoning","delta":"hm"}})",
       {R"({"type":"reasoning_delta","delta":"hm"})"}},
      {R"({"type":"message.part.delta","properties":{"field":"other","delta":"x"}})", {}},
      {R"({"type":"message.part.updated","properties":{"part":{"type":"tool","id":"prt_1","tool":"bash","state":{"status":"running"}}}})",
       {R"({"type":"tool_start","call_id":"prt_1","tool":"bash","input":{},"title":null})"}},
      {R"({"type":"message.part.updated","properties":{"part":{"type":"tool","callID":"c1","id":"prt_1","tool":"bash","state":{"status":"completed","input":{"cmd":"ls"},"output":"a"}}}})",
       {R"({"type":"tool_end","call_id":"c1","tool":"bash","input":{"cmd":"ls"},"output":"a","title":"","time":null})"}},
      {R"({"type":"message.part.updated","properties":{"part":{"type":"tool","tool":"edit","state":{"status":"error"}}}})",
       {R"({"type":"tool_error","call_id":"","tool":"edit","error":""})"}},
      {R"({"type":"message.part.updated","properties":{"part":{"type":"tool","tool":"edit","state":{"status":"pending"}}}})", {}},
      {R"({"type":"message.part.updated","properties":{"part":{"type":"text","text":"x"}}})", {}},
      {R"({"type":"message.updated","properties":{"info":{"id":"msg_a1","role":"assistant","tokens":{"input":10,"output":5},"cost":0.001}}})",
       {R"({"type":"assistant_message_id","opencode_message_id":"msg_a1"})",
        R"({"type":"usage","tokens":{"input":10,"output":5},"cost":1E-3})"}},
      {R"({"type":"message.updated","properties":{"info":{"id":"msg_a2","role":"assistant","tokens":{}}}})",
       {R"({"type":"assistant_message_id","opencode_message_id":"msg_a2"})"}},
      {R"({"type":"permission.asked","properties":{"id":"per_1","permission":"bash","patterns":["ls"]}})",
       {R"({"type":"permission_request","request_id":"per_1","permission":"bash","patterns":["ls"],"metadata":{}})"}},
      {R"({"type":"question.asked","properties":{"id":"que_1"}})",
       {R"({"type":"question_request","request_id":"que_1","questions":[]})"}},
      {R"({"type":"server.heartbeat","properties":{}})", {}},
  };
  for (const auto& [text, lines] : cases) {
    const auto step = relay.handle(event(text));
    std::vector<std::string> got;
    for (auto line : step.lines) {
      // Each line must end in a line break, which is how a reader of the stream tells one JSON
      // object from the next. It is cut from a copy before comparing.
      ASSERT_EQ(line.back(), '\n') << text;
      line.pop_back();
      got.push_back(line);
    }
    EXPECT_EQ(got, lines) << text;
    EXPECT_FALSE(step.finished) << text;
  }
  // Idle now follows a busy status, so it closes the chat. It carries no sessionID and is still
  // accepted.
  const auto done =
      relay.handle(event(R"({"type":"session.status","properties":{"status":{"type":"idle"}}})"));
  EXPECT_EQ(done.lines, std::vector<std::string>{"{\"type\":\"done\"}\n"});
  EXPECT_TRUE(done.finished);
  // Four tool events went in (running, completed, error, pending) for an expected count of 2, so
  // the count is of calls and not of events.
  EXPECT_EQ(relay.tool_calls(), 2u);
  // The lengths are 3 and 4 characters. Counting UTF-8 bytes would give 8, since "é" takes two,
  // and the reasoning text "hm" is not included.
  EXPECT_EQ(relay.chars(), 7u);  // "Sal" and "ut é"

  ChatRelay failing("ses_2", true);
  const auto asked = failing.handle(
      event(R"({"type":"permission.asked","properties":{"id":"per_2","permission":"edit","patterns":["a.txt"]}})"));
  // An ASSERT, because the value is dereferenced below. In this mode handle() yields no line; the
  // line for the chat comes from approved_line(), a separate call.
  ASSERT_TRUE(asked.approve);
  EXPECT_TRUE(asked.lines.empty());
  EXPECT_EQ(failing.approved_line(*asked.approve),
            "{\"type\":\"permission_auto_approved\",\"permission\":\"edit\",\"patterns\":[\"a.txt\"]}\n");
  const auto error =
      failing.handle(event(R"({"type":"session.status","properties":{"status":{"type":"error"}}})"));
  EXPECT_EQ(error.lines, std::vector<std::string>{"{\"type\":\"error\",\"error\":\"Unknown error\"}\n"});
  EXPECT_TRUE(error.finished);
}

// Checks the two filters an event passes, folder and session, and how a closed queue ends.
TEST(OpencodeEvents, EachEventReachesOnlyItsFolderAndSession) {
  TempDir dir;
  fs::create_directories(dir / "app");
  fs::create_directories(dir / "other");
  fs::create_directory_symlink(dir / "app", dir / "link");
  // The manager is shared by the whole process, so the subscriptions made here have to be removed
  // again for the final count of 0 to hold.
  auto& mgr = get_opencode_manager();
  // Subscribed through the link, yet it must get events that name the real folder.
  auto mine = mgr.subscribe_events("a", "ses_1", dir / "link");  // stored resolved
  auto theirs = mgr.subscribe_events("b", "ses_2", dir / "app");
  const std::string app = (dir / "app").string();
  const std::string other = (dir / "other").string();
  // An empty `directory` leaves the field out of the envelope altogether, which is the case of an
  // event tied to no folder.
  auto envelope = [](const std::string& directory, std::string_view props) {
    json::object e{{"payload", json::object{{"type", "x"}, {"properties", json::parse(props)}}}};
    if (!directory.empty()) e["directory"] = directory;
    return json::value(e);
  };
  mgr.dispatch(envelope(app, R"({"sessionID":"ses_1"})"));                 // mine
  mgr.dispatch(envelope(app + "/.", R"({"part":{"sessionID":"ses_1"}})"));  // mine, through its part
  mgr.dispatch(envelope(other, R"({"sessionID":"ses_1"})"));               // same id elsewhere: none
  mgr.dispatch(envelope(app, R"({"sessionID":"ses_2"})"));                 // theirs
  mgr.dispatch(envelope(app, R"({})"));                                    // the folder's: both
  mgr.dispatch(envelope("", R"({"sessionID":""})"));                       // no folder, no session: both
  mgr.dispatch(json::parse(R"({"payload":"not an object"})"));
  // Four: the direct match, the one through its part, the folder-wide event and the one without a
  // folder. The other subscriber gets three: its own and the last two of those. The envelope whose
  // payload is a text reaches neither.
  EXPECT_EQ(mine->size(), 4u);
  EXPECT_EQ(theirs->size(), 3u);
  const auto first = run_io(mine->pop());
  ASSERT_TRUE(first);
  EXPECT_EQ(json::serialize(*first), R"({"type":"x","properties":{"sessionID":"ses_1"}})");  // the payload only
  // Closing keeps what is already queued: the three remaining events can still be popped, and the
  // pop after them returns nothing instead of waiting.
  mine->close();
  while (mine->size()) run_io(mine->pop());
  EXPECT_EQ(run_io(mine->pop()), std::nullopt);
  mgr.unsubscribe_events("a");
  mgr.unsubscribe_events("b");
  // An unknown subscriber name must be accepted without an error and leave the count alone.
  mgr.unsubscribe_events("absent");
  EXPECT_EQ(mgr.subscriber_count(), 0u);
}

// System names are lower-cased, and two spellings of each processor fold into one: x86_64 and
// amd64 give x64, aarch64 and arm64 give arm64.
TEST(OpencodeNames, BuildFoldersAndPathSegments) {
  EXPECT_EQ(opencode_build_folder("Linux", "x86_64"), "opencode-linux-x64");
  EXPECT_EQ(opencode_build_folder("Darwin", "arm64"), "opencode-darwin-arm64");
  EXPECT_EQ(opencode_build_folder("Linux", "aarch64"), "opencode-linux-arm64");
  EXPECT_EQ(opencode_build_folder("FreeBSD", "amd64"), "opencode-freebsd-x64");
  EXPECT_EQ(path_segment("ses_1"), "ses_1");
  // Dots are encoded here, so the result is not the literal parent-folder segment.
  EXPECT_EQ(path_segment(".."), "%2E%2E");
  // '/', '?' and '#' would end the segment or the path of a URL; encoded, the whole text stays one
  // segment.
  EXPECT_EQ(path_segment("a/b?c#d e"), "a%2Fb%3Fc%23d%20e");
}

}  // namespace
}  // namespace vexo::coding
