/*
 * Feeds a reply streamer with chunks of text and checks which send, edit and draft requests come
 * out, at what times and with what text. A recording platform stands behind the streamer and logs
 * requests, refused ones included, while a stepped clock replaces real waiting, so gaps between
 * requests can be compared exactly. A scenario pushes chunks, advances the clock, calls finalize
 * and then reads the log. Scenarios that hold for both members run once per table row, with a
 * fresh platform and streamer each time. Splitting and cleaning are tested directly, without a
 * clock.
 */
#include "vexo/integrations/reply_streamer.h"

#include <gmock/gmock.h>

#include "testing/run_io.h"
#include "testing/stepped_time.h"
#include "vexo/utils/utf8.h"

namespace vexo::integrations {
namespace {

using halvo::testing::SteppedTime;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Platform operations that record each request with the time it was made.
struct Platform {
  struct Call {
    std::string op;  // "send", "edit", "draft"
    std::string id;
    std::string text;
    Clock::time_point at;
  };
  std::vector<Call> calls;
  int next_id = 100;
  // Counts the sends still to be refused; it falls by one per refusal, so 1 makes the first send
  // fail and lets later ones through.
  int failing_sends = 0;
  int failing_drafts = 0;
  std::string edit_error;  // every edit fails with it when set

  // The operations capture this Platform by pointer, so it has to outlive the streamer that holds
  // them; the tests declare it first for that reason.
  StreamerOps ops() {
    StreamerOps o;
    o.send = [this](std::string text) -> net::awaitable<std::string> {
      // Logged before the failure check, so a refused request still counts in the call lists the
      // tests compare.
      calls.push_back({"send", "", text, net::steady_now()});
      if (failing_sends > 0) {
        --failing_sends;
        throw std::runtime_error("send refused");
      }
      co_return std::to_string(next_id++);
    };
    o.edit = [this](std::string id, std::string text) -> net::awaitable<void> {
      calls.push_back({"edit", id, text, net::steady_now()});
      if (!edit_error.empty()) throw std::runtime_error(edit_error);
      co_return;
    };
    o.draft = [this](std::int64_t id, std::string text) -> net::awaitable<void> {
      calls.push_back({"draft", std::to_string(id), text, net::steady_now()});
      if (failing_drafts > 0) {
        --failing_drafts;
        throw std::runtime_error("Telegram sendMessageDraft failed: Bad Request: chat not found");
      }
      co_return;
    };
    return o;
  }
  std::vector<std::string> ops_in_order() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.op);
    return out;
  }
  std::vector<Call> of(const std::string& op) const {
    std::vector<Call> out;
    for (const auto& c : calls)
      if (c.op == op) out.push_back(c);
    return out;
  }
};

struct Row {
  const char* name;
  StreamerMember member;
  const char* gone_error;  // how the platform says the message is gone
};

const Row kRows[] = {
    {"telegram", telegram_member(), "Telegram editMessageText failed: Bad Request: message to edit not found"},
    {"discord", discord_member(), "Discord error 404: Unknown Message"},
};

class ReplyStreamerTest : public ::testing::Test {
 protected:
  // Pushes `chunks` one every `gap`, then finalizes; the returned reply.
  std::string stream(ReplyStreamer& s, const std::vector<std::string>& chunks,
                     Clock::duration gap = 100ms) {
    for (const auto& c : chunks) {
      time_.run(s.push(c));
      time_.advance(gap);
    }
    return time_.run(s.finalize());
  }
  // Must stay above time_: members are initialised in the order of declaration, and the stepped
  // clock is built from this reference to the streamer's sleep hook.
  net::SleepFn& sleep_ = streamer_timings().sleep;
  SteppedTime time_{sleep_};
};

// The line breaks at both ends belong to the block and vanish with it: "Before", this block and
// "after" clean to "Beforeafter".
const std::string kToolBlock = "\n\xF0\x9F\x94\xA7 **read_file**\n```json\n{\"path\": \"/x\"}\n```\n";

TEST_F(ReplyStreamerTest, AShortReplyInEditModeIsSentOnlyAtTheEnd) {
  for (const auto& row : kRows) {
    Platform p;
    ReplyStreamer s(row.member, p.ops(), false);
    // These 25 characters are too few to open a message in edit mode, while the 40 characters
    // pushed in later tests are sent at once.
    time_.run(s.push("Twenty-five characters!!!"));
    EXPECT_TRUE(p.calls.empty()) << row.name;
    EXPECT_EQ(time_.run(s.finalize()), "Twenty-five characters!!!") << row.name;
    EXPECT_THAT(p.ops_in_order(), ::testing::ElementsAre("send")) << row.name;
  }
}

TEST_F(ReplyStreamerTest, AReplyOfOnlyToolBlocksIsNoResponse) {
  for (const auto& row : kRows) {
    Platform p;
    ReplyStreamer s(row.member, p.ops(), false);
    // Both blocks clean to nothing, so the placeholder is returned and also sent. The single call
    // shows that no message was opened while only blocks had arrived.
    EXPECT_EQ(stream(s, {kToolBlock, kToolBlock}), "(no response)") << row.name;
    ASSERT_EQ(p.calls.size(), 1u) << row.name;
    EXPECT_EQ(p.calls[0].text, "(no response)") << row.name;
  }
}

TEST_F(ReplyStreamerTest, EditsRespectTheMembersThrottle) {
  for (const auto& row : kRows) {
    Platform p;
    ReplyStreamer s(row.member, p.ops(), false);
    // Sixty chunks of 10 characters, 100 ms apart, make a 6 second stream, long enough for several
    // throttled edits.
    std::vector<std::string> chunks(60, "word word ");
    const auto reply = stream(s, chunks, 100ms);
    const auto edits = p.of("edit");
    ASSERT_GE(edits.size(), 2u) << row.name;
    const auto sends = p.of("send");
    ASSERT_EQ(sends.size(), 1u) << row.name;
    EXPECT_GE(edits.front().at - sends.front().at, row.member.edit_throttle) << row.name;
    // The bound leaves out the last edit, which finalize forces without regard to the throttle:
    // with 4 edits, i takes 1 and 2, and the gap before the forced one goes unchecked.
    for (std::size_t i = 1; i + 1 < edits.size(); ++i)
      EXPECT_GE(edits[i].at - edits[i - 1].at, row.member.edit_throttle) << row.name << " " << i;
    // The last (forced) edit holds the whole reply.
    EXPECT_EQ(edits.back().text, reply) << row.name;
  }
}

TEST_F(ReplyStreamerTest, APrivateTelegramChatSeesDraftsThenOneMessage) {
  Platform p;
  ReplyStreamer s(telegram_member(), p.ops(), true);
  // A fixed id makes the drafts recognisable: all of them must carry 77, since they update one
  // draft and do not open new ones.
  s.draw_draft_id = [] { return 77; };
  std::vector<std::string> chunks(30, "abc ");
  const auto reply = stream(s, chunks, 100ms);
  const auto drafts = p.of("draft");
  // The pushes run from 0 to 2900 ms, so drafts at least 500 ms apart can number six at most, at
  // 0, 500 and so on up to 2500 ms.
  ASSERT_GE(drafts.size(), 5u);
  for (std::size_t i = 1; i < drafts.size(); ++i) EXPECT_GE(drafts[i].at - drafts[i - 1].at, 500ms);
  for (const auto& d : drafts) EXPECT_EQ(d.id, "77");
  EXPECT_THAT(p.of("send").size(), 1u);
  EXPECT_EQ(p.calls.back().op, "send");
  EXPECT_EQ(p.calls.back().text, reply);
  EXPECT_TRUE(p.of("edit").empty());
}

TEST_F(ReplyStreamerTest, ARefusedFirstDraftSendsAMessageAtOnceThenEdits) {
  Platform p;
  p.failing_drafts = 1;
  ReplyStreamer s(telegram_member(), p.ops(), true);
  // Two characters go out as a real message here, although edit mode holds back a short opening:
  // the refused draft showed nothing, so the send does not wait for more text.
  time_.run(s.push("Hi"));
  EXPECT_THAT(p.ops_in_order(), ::testing::ElementsAre("draft", "send"));
  EXPECT_EQ(p.calls[1].text, "Hi");
  EXPECT_TRUE(s.draft_failed());
  time_.advance(1100ms);
  time_.run(s.push(" there"));
  // The platform would accept a draft by now, as its one failure is used up, but the streamer
  // stays with edits once a draft has failed.
  EXPECT_THAT(p.ops_in_order(), ::testing::ElementsAre("draft", "send", "edit"));
  EXPECT_EQ(p.calls[2].text, "Hi there");
}

TEST_F(ReplyStreamerTest, AnOverflowShowsAnEllipsisThenSplitsAtTheEnd) {
  for (const auto& row : kRows) {
    Platform p;
    ReplyStreamer s(row.member, p.ops(), false);
    const std::size_t max = row.member.max_length;
    time_.run(s.push(std::string(100, 'a')));
    time_.advance(2s);
    time_.run(s.push(std::string(max + 200, 'b')));
    ASSERT_EQ(p.calls.size(), 2u) << row.name;
    EXPECT_EQ(p.calls[1].op, "edit") << row.name;
    EXPECT_EQ(utils::utf8_length(p.calls[1].text), max) << row.name;
    // The dots count towards the limit: 100 + (max - 103) + 3 = max. The preview is cut to one
    // message, and the rest waits for finalize.
    EXPECT_EQ(p.calls[1].text, std::string(100, 'a') + std::string(max - 103, 'b') + "...") << row.name;
    const auto reply = time_.run(s.finalize());
    EXPECT_EQ(reply.size(), max + 300) << row.name;
    // The first piece replaces the message, the rest is a new one after the member's pause.
    ASSERT_EQ(p.calls.size(), 4u) << row.name;
    EXPECT_EQ(p.calls[2].op, "edit") << row.name;
    EXPECT_EQ(p.calls[2].text.size(), max) << row.name;
    EXPECT_EQ(p.calls[3].op, "send") << row.name;
    EXPECT_EQ(p.calls[3].text.size(), 300u) << row.name;
    // Equality is possible because the clock is stepped: between the two requests it moves by the
    // pause the streamer sleeps and nothing else.
    EXPECT_EQ(p.calls[3].at - p.calls[2].at, row.member.overflow_pause) << row.name;
    EXPECT_EQ(s.message_ids().size(), 2u) << row.name;
  }
}

TEST(SplitReply, CutsAtALateLineBreakElseAtTheLimit) {
  const std::string with_break = std::string(3000, 'x') + "\n" + std::string(1999, 'y');
  // The break at 3000 lies past half of 4096, so the cut falls there and the break itself is
  // dropped: 3000 + 1999 leaves 4999 of the 5000 characters.
  auto pieces = split_reply(with_break, 4096);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size(), 3000u);
  EXPECT_EQ(pieces[1].size(), 1999u);

  pieces = split_reply(std::string(5000, 'z'), 4096);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size(), 4096u);
  EXPECT_EQ(pieces[1].size(), 904u);

  // A break in the first half does not count; leading breaks of the rest go.
  pieces = split_reply(std::string(100, 'x') + "\n" + std::string(4200, 'y') + "\n\n\nz", 4096);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size(), 4096u);
  EXPECT_EQ(pieces[1], std::string(205, 'y') + "\n\n\nz");

  // Characters, not bytes.
  std::string accents;
  for (int i = 0; i < 2500; ++i) accents += "é";
  // The 2500 letters take 5000 bytes. Counting bytes would give three pieces, counting characters
  // gives 2000 and 500.
  pieces = split_reply(accents, 2000);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(utils::utf8_length(pieces[0]), 2000u);
}

TEST_F(ReplyStreamerTest, ADraftModeReplyLongerThanOneMessageIsSentAsPieces) {
  Platform p;
  ReplyStreamer s(telegram_member(), p.ops(), true);
  const std::string text = std::string(3000, 'x') + "\n" + std::string(1999, 'y');
  time_.run(s.push(text));
  const auto reply = time_.run(s.finalize());
  // The returned reply keeps the line break at which the sent pieces were cut, so it is the whole
  // text and not the pieces joined.
  EXPECT_EQ(reply, text);
  const auto sends = p.of("send");
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_EQ(sends[0].text.size(), 3000u);
  EXPECT_EQ(sends[1].text.size(), 1999u);
}

TEST_F(ReplyStreamerTest, AMessageDeletedWhileStreamingEndsTheRequests) {
  for (const auto& row : kRows) {
    Platform p;
    ReplyStreamer s(row.member, p.ops(), false);
    time_.run(s.push(std::string(40, 'a')));
    // Set after the first send, so a message exists and its edit is what fails. An error that says
    // the message is gone ends all requests, finalize's included.
    p.edit_error = row.gone_error;
    time_.advance(2s);
    time_.run(s.push(" more"));
    EXPECT_TRUE(s.dead()) << row.name;
    time_.advance(2s);
    time_.run(s.push(" and more"));
    time_.run(s.finalize());
    EXPECT_THAT(p.ops_in_order(), ::testing::ElementsAre("send", "edit")) << row.name;
  }
}

TEST_F(ReplyStreamerTest, AFailedForcedEditSendsTheReplyAsANewMessage) {
  Platform p;
  ReplyStreamer s(discord_member(), p.ops(), false);
  time_.run(s.push(std::string(40, 'a')));
  // Unlike a message that is gone, a server error does not end the reply: finalize falls back to a
  // new message, and both ids are kept.
  p.edit_error = "Discord error 500: Internal Server Error";
  time_.advance(2s);
  time_.run(s.finalize());
  EXPECT_THAT(p.ops_in_order(), ::testing::ElementsAre("send", "edit", "send"));
  EXPECT_EQ(s.message_ids().size(), 2u);
}

TEST_F(ReplyStreamerTest, AFailedFirstSendDeliversNothingMore) {
  Platform p;
  p.failing_sends = 1;
  ReplyStreamer s(telegram_member(), p.ops(), false);
  time_.run(s.push(std::string(40, 'a')));
  EXPECT_TRUE(s.dead());
  time_.advance(2s);
  // The caller still gets the whole text although nothing was delivered; the one logged call is
  // the refused send.
  EXPECT_EQ(time_.run(s.finalize()), std::string(40, 'a'));
  EXPECT_EQ(p.calls.size(), 1u);
}

TEST(CleanReply, RemovesBlocksAndMarkersButKeepsWhatIsStillOpen) {
  const std::string open_block = "Let me look.\n\xF0\x9F\x94\xA7 **read_file**\n```json\n{\"pa";
  struct Case {
    // Some literals below are split after a hex escape because the next letter, such as the C of
    // COMPACT or the F of FOLLOWUP, is itself a hex digit and would be read as part of the escape.
    const char* name;
    std::string in;
    // False is the Discord form, in which progress lines and markers stay in the text.
    bool full;
    std::string out;
  } cases[] = {
      {"tool block", "Before" + kToolBlock + "after", true, "Beforeafter"},
      {"open tool block stays", open_block, true, open_block},
      {"progress line", "Start\n\xE2\x8F\xB3 Working on it...\nDone", true, "StartDone"},
      {"progress kept for discord", "A\n\xE2\x8F\xB3 wait\nB", false, "A\n\xE2\x8F\xB3 wait\nB"},
      {"project marker", "Site \xF0\x9F\x94\x97PROJECT:shop\xF0\x9F\x94\x97 ready", true, "Site  ready"},
      {"empty project marker stays", "a\xF0\x9F\x94\x97PROJECT:\xF0\x9F\x94\x97", true,
       "a\xF0\x9F\x94\x97PROJECT:\xF0\x9F\x94\x97"},
      {"compaction across lines", "\xF0\x9F\x93\xA6" "COMPACT:{\n}\xF0\x9F\x93\xA6Hi", true, "Hi"},
      {"canvas and audio", "x\xF0\x9F\x8E\xA8" "CANVAS:{}\xF0\x9F\x8E\xA8y\xF0\x9F\x94\x8A" "AUDIO:QQ==:5\xF0\x9F\x94\x8Az",
       true, "xyz"},
      {"learned, steer, follow-up",
       "\xF0\x9F\xA7\xA0LEARNED:a\nb\xF0\x9F\xA7\xA0" "ok\xF0\x9F\x92\xAC" "STEER\xF0\x9F\x92\xAC!\xF0\x9F\x92\xAC" "FOLLOWUP:q\xF0\x9F\x92\xAC",
       true, "ok!"},
      {"unclosed marker stays", "a\xF0\x9F\x8E\xA8" "CANVAS:{", true, "a\xF0\x9F\x8E\xA8" "CANVAS:{"},
      {"markers kept for discord", "a\xF0\x9F\x94\x97PROJECT:p\xF0\x9F\x94\x97", false,
       "a\xF0\x9F\x94\x97PROJECT:p\xF0\x9F\x94\x97"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_reply(c.in, c.full), c.out) << c.name;
}

TEST_F(ReplyStreamerTest, AnOpenToolBlockIsVisibleUntilItsFenceArrives) {
  Platform p;
  ReplyStreamer s(telegram_member(), p.ops(), true);
  s.draw_draft_id = [] { return 1; };
  time_.run(s.push("Checking.\n\xF0\x9F\x94\xA7 **read_file**\n```json\n{\"path\": 1}"));
  ASSERT_EQ(p.calls.size(), 1u);
  EXPECT_THAT(p.calls[0].text, ::testing::HasSubstr("read_file"));
  time_.advance(600ms);
  // The closing fence completes the block, which then disappears with the line breaks around it,
  // leaving "Checking." directly before "Done.". The 600 ms step lets the next draft through.
  time_.run(s.push("\n```\nDone."));
  ASSERT_EQ(p.calls.size(), 2u);
  EXPECT_EQ(p.calls[1].text, "Checking.Done.");
}

}  // namespace
}  // namespace vexo::integrations
