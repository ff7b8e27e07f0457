/*
 * Checks the exact JSON text of the event records and how emitting treats a sink. The JSON tests
 * compare whole strings, so a moved key, a quoted number or a missing null fails them. The emit
 * tests define small local sinks that either collect what they get or throw.
 */
#include "events.h"

#include <gtest/gtest.h>
#include "text/text.h"

namespace halvo::recap {
namespace {

TEST(EventsJson, RecordsKeepTheirKeyOrder) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {to_json(CaptureState{}),
       R"({"recording":false,"paused":false,"meeting_id":null,"duration_ms":0,"file_path":null})"},
      {to_json(CaptureState{true, true, "abc", 1234, "/r/abc.wav"}),
       R"({"recording":true,"paused":true,"meeting_id":"abc","duration_ms":1234,"file_path":"/r/abc.wav"})"},
      {to_json(CaptureHealth{"system", "stalled", "no audio for 500ms", true}),
       R"({"channel":"system","state":"stalled","detail":"no audio for 500ms","recoverable":true})"},
      {to_json(StreamHealth{"mic", "reconnecting", 3, "connect failed"}),
       R"({"channel":"mic","state":"reconnecting","attempt":3,"detail":"connect failed"})"},
      {to_json(StreamHealth{"system", "ok", 0, std::nullopt}),
       R"({"channel":"system","state":"ok","attempt":0,"detail":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(EventsJson, StringsAreEscaped) {
  EXPECT_EQ(halvo::text::json_quote("a\"b\\c\nd\x01 — é"), "\"a\\\"b\\\\c\\nd\\u0001 — é\"");
}

TEST(EmitCaptureHealth, RecoverableOnlyForStalledAndFailed) {
  struct Sink : EventSink {
    std::vector<CaptureHealth> got;
    void capture_health(const CaptureHealth& h) override { got.push_back(h); }
    void stream_health(const StreamHealth&) override {}
  } sink;
  // The order of this list fixes which state each index below refers to.
  for (const char* s : {"ok", "reconnecting", "stalled", "failed"})
    emit_capture_health(&sink, "system", s, std::nullopt);
  // A fatal assertion, because the lines below would read past the end of the vector if an event
  // were missing.
  ASSERT_EQ(sink.got.size(), 4u);
  EXPECT_FALSE(sink.got[0].recoverable);
  EXPECT_FALSE(sink.got[1].recoverable);
  EXPECT_TRUE(sink.got[2].recoverable);
  EXPECT_TRUE(sink.got[3].recoverable);
}

// One method throws a standard exception and the other a plain int, so catching std::exception
// alone in emit would not be enough.
TEST(EmitCaptureHealth, AThrowingSinkIsIgnored) {
  struct Sink : EventSink {
    void capture_health(const CaptureHealth&) override { throw std::runtime_error("window gone"); }
    void stream_health(const StreamHealth&) override { throw 1; }
  } sink;
  EXPECT_NO_THROW(emit_capture_health(&sink, "mic", "ok", std::nullopt));
  EXPECT_NO_THROW(emit(&sink, StreamHealth{"mic", "ok", 0, std::nullopt}));
}

}  // namespace
}  // namespace halvo::recap
