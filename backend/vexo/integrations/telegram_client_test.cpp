/*
 * Runs the Telegram client against a fake messaging service and checks both what it returns and
 * which requests it really made. Each test tells the fake how to answer through admin calls,
 * drives the client's coroutines with run_io, then reads the fake's request log. Polling tests
 * start the loop and wait with run_io_until for a logged request or a pending sleep, so the loop
 * advances only as far as the check needs. Tests about waiting replace the client's sleep with a
 * stepped one, which lets minutes of back-off pass without real delay.
 */
#include "vexo/integrations/telegram_client.h"

#include <gmock/gmock.h>

#include "testing/log_capture.h"
#include "testing/stepped_time.h"
#include "vexo/integrations/test_support.h"
#include "vexo/utils/utf8.h"

namespace vexo::integrations::telegram {
namespace {

namespace json = boost::json;
using halvo::testing::LogCapture;
using halvo::testing::run_io;
using halvo::testing::run_io_until;
using halvo::testing::SteppedTime;
using namespace std::chrono_literals;

// Adds the polling helpers to the shared fixture, which installs the settings and registers the
// token with the fake before each test.
class TelegramClientTest : public test_support::MessagingTest {
 protected:
  // The polling loop does not end by itself, so a test that left it running would keep polling
  // during the next test. Stopping when nothing runs is harmless here, as many tests never start
  // the loop.
  void TearDown() override { run_io(stop_polling_within(5s)); }
  std::filesystem::path offset_path() const {
    return config::settings().DATA_DIR / "telegram" / "update-offset.json";
  }
  // Cuts the offset value out of each logged getUpdates path, oldest first: 7 is the length of
  // "offset=", so "offset=42&x=1" gives "42". When offset is the last parameter the count becomes
  // huge and substr simply stops at the end of the path. The helper relies on every poll carrying
  // an offset.
  std::vector<std::string> polled_offsets() const {
    std::vector<std::string> out;
    for (auto& r : fake().requests_to("/getUpdates")) {
      const std::string path(r.at("path").as_string());
      const auto at = path.find("offset=");
      out.push_back(path.substr(at + 7, path.find('&', at) - at - 7));
    }
    return out;
  }
  // The update id serves as the message id too, so one number identifies both in a test.
  static json::object text_update(std::int64_t id, std::int64_t chat, std::string text) {
    return {{"update_id", id},
            {"message",
             {{"message_id", id}, {"chat", {{"id", chat}, {"type", "private"}}}, {"text", text}}}};
  }
};

// Covers the start of polling for a good, an absent and two unusable offset files. The unusable
// ones must fall back to 0 with a warning, while an absent file is the normal first run and stays
// silent.
TEST_F(TelegramClientTest, TheFirstPollAsksForTheStoredOffset) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    const char* offset;
    bool warned;
  } cases[] = {
      {"stored", R"({"offset": 42})", "42", false},
      {"no file", std::nullopt, "0", false},
      {"malformed", "{offset", "0", true},
      {"not a number", R"({"offset": "x"})", "0", true},
  };
  for (const auto& c : cases) {
    // The cases share one fixture, so each begins by emptying the request log; otherwise the first
    // offset found below would be that of an earlier case. The reset means the token has to be
    // registered again.
    fake().reset();
    fake().admin("telegram/bot", {{"token", test_support::kBotToken}});
    fake().admin("telegram/poll-wait", {{"ms", 50}});
    // The data folder also outlives a case, and the "no file" case must not find what the previous
    // one wrote.
    std::filesystem::remove(offset_path());
    if (c.file) halvo::testing::write_file(offset_path(), *c.file);
    // Capturing starts before the loop does, so a warning from loading the offset cannot be
    // missed.
    LogCapture logs;
    start_polling([](json::object) -> net::awaitable<void> { co_return; });
    ASSERT_TRUE(run_io_until([&] { return !polled_offsets().empty(); })) << c.name;
    EXPECT_EQ(polled_offsets().front(), c.offset) << c.name;
    EXPECT_EQ(logs.contains("Could not load Telegram offset: "), c.warned) << c.name;
    // Ends this case's loop before the next one resets the fake; TearDown would only stop the
    // last.
    run_io(stop_polling_within(5s));
  }
}

TEST_F(TelegramClientTest, EachUpdateIsHandledAtMostOnceAndAFailingHandlerDoesNotStopTheBatch) {
  chat(7);
  for (int id : {10, 11, 12}) fake().admin("telegram/update", text_update(id, 7, "m" + std::to_string(id)));
  // An update without a "message" never reaches the handler, yet its id must still move the offset
  // forward, or Telegram would deliver it again.
  fake().admin("telegram/update", {{"update_id", 13}, {"edited_message", {{"message_id", 1}}}});
  fake().admin("telegram/poll-wait", {{"ms", 50}});
  std::vector<std::string> handled;
  LogCapture logs;
  start_polling([&](json::object m) -> net::awaitable<void> {
    handled.emplace_back(m.at("text").as_string());
    // The text is recorded before the throw, so m11 counts as handled although its handler fails.
    if (handled.back() == "m11") throw std::runtime_error("boom");
    co_return;
  });
  // A second poll shows that the first batch is finished, and its offset is the highest id plus
  // one: 13 + 1 = 14.
  ASSERT_TRUE(run_io_until([&] { return polled_offsets().size() >= 2; }));
  EXPECT_THAT(handled, ::testing::ElementsAre("m10", "m11", "m12"));
  EXPECT_EQ(polled_offsets()[1], "14");
  EXPECT_EQ(halvo::testing::read_file(offset_path()), R"({"offset":14})");
  EXPECT_TRUE(logs.contains("Telegram message handler error: boom"));
  run_io(stop_polling_within(5s));
  // Checked again after the stop: the further rounds brought no message back, not even the one
  // whose handler threw.
  EXPECT_EQ(handled.size(), 3u);
}

TEST_F(TelegramClientTest, RefusedRoundsBackOffDoublingToTheCeilingAndHonourRetryAfter) {
  SteppedTime time(timings().sleep);
  fake().admin("telegram/fail", {{"method", "getUpdates"},
                                 {"status", 502},
                                 {"times", 7},
                                 {"body", {{"ok", false}, {"error_code", 502}, {"description", "Bad Gateway"}}}});
  fake().admin("telegram/poll-wait", {{"ms", 50}});
  start_polling([](json::object) -> net::awaitable<void> { co_return; });
  // Each turn waits until the loop sleeps after a refusal, then advances by exactly that sleep,
  // which releases one more poll.
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(run_io_until([&] { return !time.pending().empty(); })) << i;
    time.advance(time.pending().front());
  }
  auto begun = time.begun();
  // Keeps the seven back-offs under test: doubling from 5 s gives 80 s at the fifth, and the sixth
  // would be 160 s but is held at kBackoffMax, 120 s.
  begun.resize(7);
  EXPECT_THAT(begun, ::testing::ElementsAre(5s, 10s, 20s, 40s, 80s, 120s, 120s));
  run_io(stop_polling_within(5s));
  // The status outlives the loop, so the last refusal can still be read after the stop.
  EXPECT_THAT(polling_status().last_error, ::testing::HasSubstr("Bad Gateway"));

  // A flood-control answer waits what Telegram asks when that is longer than the back-off.
  fake().reset();
  fake().admin("telegram/bot", {{"token", test_support::kBotToken}});
  fake().admin("telegram/poll-wait", {{"ms", 50}});
  fake().admin("telegram/fail", {{"method", "getUpdates"},
                                 {"status", 429},
                                 {"body", {{"ok", false}, {"error_code", 429},
                                           {"description", "Too Many Requests: retry after 7"},
                                           {"parameters", {{"retry_after", 7}}}}}});
  // The stepped clock keeps its history, so this count is the index of the first sleep begun by
  // the new loop. Finding 7 s there also shows that a restart returns to the 5 s back-off; one
  // carried over at 120 s would have outlasted the requested 7 s.
  const auto before = time.sleeps();
  start_polling([](json::object) -> net::awaitable<void> { co_return; });
  ASSERT_TRUE(run_io_until([&] { return !time.pending().empty(); }));
  EXPECT_EQ(time.begun()[before], 7s);
  time.advance(7s);
  // The log was emptied by the reset, so two requests are the refused poll and the one after the
  // wait.
  ASSERT_TRUE(run_io_until([&] { return fake().requests_to("/getUpdates").size() >= 2; }));
  EXPECT_EQ(polling_status().last_error, "");
}

TEST_F(TelegramClientTest, StoppingEndsALongPollAtOnce) {
  start_polling([](json::object) -> net::awaitable<void> { co_return; });
  ASSERT_TRUE(run_io_until([&] { return !fake().requests_to("/getUpdates").empty(); }));
  EXPECT_TRUE(polling_running());
  // The 2 s limit is far below the 30 s of POLL_TIMEOUT, so waiting out a full long poll could not
  // satisfy it.
  EXPECT_TRUE(run_io(stop_polling_within(2s)));
  EXPECT_FALSE(polling_running());
}

TEST_F(TelegramClientTest, SendingCutsToTheLimitAndFallsBackToPlainText) {
  chat(7);
  const std::string long_text(5000, 'a');
  auto sent = run_io(send_telegram_message("7", long_text));
  EXPECT_EQ(std::string(sent.at("text").as_string()).size(), MAX_MESSAGE_LENGTH);
  // Code points, not bytes.
  std::string accents;
  // Each of these letters takes two bytes in UTF-8, so a cut at 4096 bytes would leave only 2048
  // characters.
  for (int i = 0; i < 5000; ++i) accents += "é";
  sent = run_io(send_telegram_message("7", accents));
  EXPECT_EQ(utils::utf8_length(std::string(sent.at("text").as_string())), MAX_MESSAGE_LENGTH);

  // Empties the log so that the two posts counted below belong to this one message.
  fake().reset();
  fake().admin("telegram/bot", {{"token", test_support::kBotToken}});
  chat(7);
  // The unclosed asterisk makes the Markdown invalid: the first post is refused and the second
  // sends the same text without parse_mode.
  sent = run_io(send_telegram_message("7", "a *bold claim"));
  EXPECT_EQ(sent.at("text"), "a *bold claim");
  const auto posts = calls("sendMessage");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].at("parse_mode"), "Markdown");
  EXPECT_FALSE(posts[1].contains("parse_mode"));
}

TEST_F(TelegramClientTest, RefusalsRaiseWithTelegramsDescription) {
  chat(7);
  chat(-5, "group");
  struct Case {
    const char* name;
    std::function<net::awaitable<void>()> call;
    const char* method;
    const char* error;
    // One post each: these refusals are not about the Markdown, so a plain-text retry would not
    // help and must not happen.
    std::size_t posts;
  } cases[] = {
      {"draft to an unknown chat",
       [] () -> net::awaitable<void> { co_await send_message_draft("99", 1, "hi"); },
       "sendMessageDraft", "Telegram sendMessageDraft failed: ", 1},
      {"draft outside a private chat",
       [] () -> net::awaitable<void> { co_await send_message_draft("-5", 1, "hi"); },
       "sendMessageDraft", "drafts can be sent only to private chats", 1},
      {"edit of a missing message",
       [] () -> net::awaitable<void> { co_await edit_message_text("7", 12345, "hi"); },
       "editMessageText", "message to edit not found", 1},
      {"getFile of an unknown file",
       [] () -> net::awaitable<void> { co_await get_file("nope"); }, "getFile", "invalid file_id", 1},
  };
  for (const auto& c : cases) {
    fake().admin("reset");
    fake().admin("telegram/bot", {{"token", test_support::kBotToken}});
    chat(7);
    chat(-5, "group");
    std::string error;
    // Only TelegramError is caught. A call that does not throw leaves the text empty and fails the
    // check below, and another exception type fails the test by itself.
    try {
      run_io(c.call());
    } catch (const TelegramError& e) {
      error = e.what();
    }
    EXPECT_THAT(error, ::testing::HasSubstr(c.error)) << c.name;
    EXPECT_EQ(calls(c.method).size(), c.posts) << c.name;
  }
}

TEST_F(TelegramClientTest, DraftsAndEditsRetryAsPlainTextOnlyWhenTheMarkdownWasRefused) {
  chat(7);
  EXPECT_TRUE(run_io(send_message_draft("7", 5, "an _open entity")));
  auto drafts = calls("sendMessageDraft");
  ASSERT_EQ(drafts.size(), 2u);
  EXPECT_EQ(drafts[0].at("parse_mode"), "Markdown");
  EXPECT_FALSE(drafts[1].contains("parse_mode"));
  // The retry must keep the draft id, or it would address a different draft.
  EXPECT_EQ(drafts[1].at("draft_id"), 5);

  auto sent = run_io(send_telegram_message("7", "first"));
  auto edited = run_io(edit_message_text("7", sent.at("message_id").as_int64(), "x `y"));
  EXPECT_EQ(edited.at("text"), "x `y");
  EXPECT_EQ(calls("editMessageText").size(), 2u);
}

TEST_F(TelegramClientTest, AnUnchangedEditCountsAsDone) {
  chat(7);
  auto sent = run_io(send_telegram_message("7", "same"));
  const auto id = sent.at("message_id").as_int64();
  auto edited = run_io(edit_message_text("7", id, "same"));
  // Compares the whole object, so the result must hold the id and nothing else.
  EXPECT_EQ(edited, (json::object{{"message_id", id}}));
}

TEST_F(TelegramClientTest, AFloodControlAnswerIsWaitedOutOnce) {
  SteppedTime time(timings().sleep);
  chat(7);
  // The 3 s asked for lie below kFloodWaitMax, so the client honours them in full.
  fake().admin("telegram/fail", {{"method", "sendMessage"},
                                 {"status", 429},
                                 {"body", {{"ok", false}, {"error_code", 429},
                                           {"description", "Too Many Requests: retry after 3"},
                                           {"parameters", {{"retry_after", 3}}}}}});
  auto sent = time.run(send_telegram_message("7", "hello"));
  EXPECT_EQ(sent.at("text"), "hello");
  EXPECT_THAT(time.begun(), ::testing::ElementsAre(3s));
  const auto posts = calls("sendMessage");
  ASSERT_EQ(posts.size(), 2u);
  // The repeat still carries parse_mode, which tells a flood wait apart from the plain-text
  // fallback.
  EXPECT_EQ(posts[1].at("parse_mode"), "Markdown");
}

TEST_F(TelegramClientTest, TheTokenIsOneEncodedPathSegment) {
  // Holds the characters that would change the address if left bare: a slash splits the path, a
  // question mark starts the query and a hash starts the fragment.
  const std::string odd = "77:a/b?c#d";
  fake().admin("telegram/bot", {{"token", odd}, {"user", {{"id", 77}, {"username", "odd_bot"}}}});
  auto bot = run_io(get_bot_info(odd));
  EXPECT_EQ(bot.at("username"), "odd_bot");
  const auto logged = fake().requests_to("/getMe");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].at("path"), "/telegram/bot77%3Aa%2Fb%3Fc%23d/getMe");
}

TEST_F(TelegramClientTest, WithoutATokenNothingIsSent) {
  config::settings().TELEGRAM_BOT_TOKEN.clear();
  EXPECT_THROW(run_io(send_telegram_message("7", "x")), std::invalid_argument);
  EXPECT_THROW(run_io(send_message_draft("7", 1, "x")), std::invalid_argument);
  EXPECT_THROW(run_io(send_telegram_voice("7", "AAAA")), std::invalid_argument);
  config::settings().TELEGRAM_CHAT_ID.clear();
  // Puts the token back so that the absent chat is the only reason left for not sending. That case
  // gives an empty result, whereas a missing token throws.
  config::settings().TELEGRAM_BOT_TOKEN = test_support::kBotToken;
  EXPECT_FALSE(run_io(notify_via_telegram("x")).has_value());
  EXPECT_TRUE(fake().requests().empty());
}

TEST_F(TelegramClientTest, FilesVoiceAndWebhookRegistration) {
  chat(7);
  fake().admin("telegram/file", {{"file_id", "f1"}, {"path", "photos/file_1.jpg"}, {"base64", "/9j/AA=="}});
  // The length is passed explicitly because the last byte is zero.
  EXPECT_EQ(run_io(get_file("f1")), std::string("\xff\xd8\xff\x00", 4));

  auto voice = run_io(send_telegram_voice("7", "T2dnUwAC"));
  EXPECT_EQ(voice.at("voice").at("mime_type"), "audio/ogg");

  run_io(set_webhook("https://public.example/telegram/webhook"));
  const auto webhook = fake().telegram_state().at("webhook").as_object();
  // The registered secret must equal what webhook_secret gives for the same token, since
  // deliveries are proven by that value.
  EXPECT_EQ(std::string(webhook.at("secret_token").as_string()), webhook_secret(test_support::kBotToken));
  // deleteWebhook clears it again; polling can then run.
  run_io(delete_webhook());
  EXPECT_TRUE(fake().telegram_state().at("webhook").is_null());
}

// HMAC-SHA256 gives 32 bytes, which base64 writes as 44 characters including one "=" of padding;
// without it 43 remain. No fixture is needed, as the function depends only on its argument.
TEST(TelegramWebhookSecret, FortyThreeCharactersOfTheAllowedSetThatFollowTheToken) {
  const auto a = webhook_secret("1:a");
  const auto b = webhook_secret("1:b");
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, webhook_secret("1:a"));
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-"),
            std::string::npos);
  EXPECT_EQ(webhook_secret(""), "");
}

}  // namespace
}  // namespace vexo::integrations::telegram
