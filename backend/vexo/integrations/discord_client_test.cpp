/*
 * Runs the Discord client against a fake Discord server and checks what that server saw. The
 * fixture points the client's REST and gateway addresses at the fake; a test then orders events,
 * refusals or odd settings through the fake's admin calls, starts the gateway or a REST call, and
 * runs the loop until the expected frame or request has been recorded. Gateway tests replace the
 * client's sleep with stepped time before starting it, so heartbeats and back-off can be read as
 * exact durations and passed without waiting.
 */
#include "vexo/integrations/discord_client.h"

#include <gmock/gmock.h>

#include "testing/log_capture.h"
#include "testing/stepped_time.h"
#include "vexo/config/child_env.h"
#include "vexo/integrations/test_support.h"

namespace vexo::integrations::discord {
namespace {

namespace json = boost::json;
using halvo::testing::LogCapture;
using halvo::testing::run_io;
using halvo::testing::run_io_until;
using halvo::testing::SteppedTime;
using namespace std::chrono_literals;

constexpr const char* kDiscordToken = "MTAx.discord-bot-token";

class DiscordClientTest : public test_support::MessagingTest {
 protected:
  // The token in the settings is the one registered with the fake, so a test that wants a refusal
  // only has to overwrite the setting. Both addresses must be set before a test starts the gateway
  // or sends anything, otherwise the client would use its default hosts.
  void SetUp() override {
    MessagingTest::SetUp();
    config::set_child_variable("DISCORD_API_BASE", fake().discord_base());
    config::set_child_variable("DISCORD_GATEWAY_URL", fake().discord_gateway());
    config::settings().DISCORD_BOT_TOKEN = kDiscordToken;
    fake().admin("discord/bot", {{"token", kDiscordToken}, {"user", {{"id", "900"}, {"username", "vexo_bot"}}}});
    fake().admin("discord/channel", {{"id", "333"}});
  }
  void TearDown() override {
    stop_gateway();
    // The predicate stays false, so the loop runs for the whole 50 ms. That gives the cancelled
    // gateway and handler tasks time to unwind while the fixture, which their handler may refer
    // to, still exists.
    run_io_until([] { return false; }, 50ms);
    config::unset_child_variable("DISCORD_API_BASE");
    config::unset_child_variable("DISCORD_GATEWAY_URL");
  }
  static json::object state() { return fake().admin("discord/state").as_object(); }
  // The frames the gateway received with `op`, in order.
  static std::vector<json::object> received(std::int64_t op) {
    std::vector<json::object> out;
    // A named copy keeps the array alive through the loop; a range-for over a member of the
    // temporary returned by state() would be left with a dangling reference.
    const json::object all = state();
    for (auto& f : all.at("received").as_array())
      if (f.at("op").is_int64() && f.at("op").as_int64() == op) out.push_back(f.as_object());
    return out;
  }
  // Counts frames over the whole test and over all connections, so a second IDENTIFY after a
  // reconnect is awaited with n = 2, not 1.
  static bool until_received(std::int64_t op, std::size_t n) {
    return run_io_until([&] { return received(op).size() >= n; });
  }
  void start_recording() {
    // The handler captures the fixture, so the gateway must be stopped before the fixture goes
    // away; TearDown does this.
    start_gateway([this](json::object m) -> net::awaitable<void> {
      handled_.push_back(std::string(m.at("content").as_string()));
      co_return;
    });
  }
  std::vector<std::string> handled_;
};

TEST_F(DiscordClientTest, IdentifiesHandsOverPeopleOnlyAndResumesAfterAReconnect) {
  SteppedTime time(timings().sleep);
  start_recording();
  ASSERT_TRUE(until_received(2, 1));
  const auto identify = received(2).front().at("d").as_object();
  EXPECT_EQ(identify.at("token"), kDiscordToken);
  EXPECT_EQ(identify.at("intents"), 37377);
  EXPECT_EQ(identify.at("properties"), (json::object{{"os", "linux"}, {"browser", "vexo"}, {"device", "vexo"}}));
  const json::object first = state();
  EXPECT_EQ(first.at("connections").as_array()[0].at("url"), "/discord/gateway?v=10&encoding=json");

  // The bot's message goes first on purpose: messages are handled in arrival order, so once
  // "bonjour" has arrived a wrongly accepted bot message would already stand before it in
  // handled_.
  fake().admin("discord/message", {{"token", kDiscordToken}, {"channel_id", "333"}, {"content", "from a bot"},
                                   {"author", {{"id", "901"}, {"username", "other"}, {"bot", true}}}});
  fake().admin("discord/message", {{"token", kDiscordToken}, {"channel_id", "333"}, {"content", "bonjour"}});
  ASSERT_TRUE(run_io_until([&] { return handled_.size() == 1; }));
  EXPECT_THAT(handled_, ::testing::ElementsAre("bonjour"));

  // A heartbeat request is answered at once with the last sequence number (READY 1, two messages).
  fake().admin("discord/op", {{"token", kDiscordToken}, {"op", 1}});
  ASSERT_TRUE(until_received(1, 1));
  // The filtered bot message still counts: READY is 1, the bot's message 2 and "bonjour" 3. A
  // client that noted the sequence only for messages it hands over would answer 2.
  EXPECT_EQ(received(1).front().at("d"), 3);

  // Op 7 is Discord's request to reconnect. The client has to open a second connection and send
  // RESUME (op 6) on it, with the session id and sequence number kept from the first.
  fake().admin("discord/op", {{"token", kDiscordToken}, {"op", 7}});
  ASSERT_TRUE(until_received(6, 1));
  const auto conns = state().at("connections").as_array();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0].at("closed").at("code"), 4000) << "closed to resume, not to end the session";
  EXPECT_EQ(conns[1].at("url"), "/discord/resume?v=10&encoding=json");
  const auto resume = received(6).front().at("d").as_object();
  EXPECT_EQ(resume.at("token"), kDiscordToken);
  EXPECT_EQ(resume.at("seq"), 3);
  EXPECT_EQ(resume.at("session_id"), conns[0].at("session"));
  // A back-off wait, such as the 5 s after an error, would appear among the begun waits and fail
  // this check.
  EXPECT_THAT(time.begun(), ::testing::Each(41250ms)) << "only heartbeats wait; a reconnect does not";
}

TEST_F(DiscordClientTest, AnInvalidSessionIdentifiesAfresh2500MsLater) {
  SteppedTime time(timings().sleep);
  start_recording();
  ASSERT_TRUE(until_received(2, 1));
  // Op 9 with d false says that the session cannot be resumed. The client must forget it, wait,
  // and send a second IDENTIFY on the ordinary gateway address; the absence of any op 6 frame at
  // the end shows that no resume was tried.
  fake().admin("discord/op", {{"token", kDiscordToken}, {"op", 9}, {"d", false}});
  ASSERT_TRUE(run_io_until([&] { return !time.pending().empty(); }));
  EXPECT_EQ(time.pending().front(), 2500ms);
  time.advance(2500ms);
  ASSERT_TRUE(until_received(2, 2));
  const json::object after = state();
  EXPECT_EQ(after.at("connections").as_array().at(1).at("url"), "/discord/gateway?v=10&encoding=json");
  EXPECT_TRUE(received(6).empty());
}

TEST_F(DiscordClientTest, AnUnacknowledgedHeartbeatClosesAndResumes) {
  SteppedTime time(timings().sleep);
  // The interval has to be configured before the gateway starts, since the client learns it from
  // the HELLO of its connection.
  fake().admin("discord/config", {{"heartbeat_ms", 60000}, {"ack", false}});
  start_recording();
  ASSERT_TRUE(until_received(2, 1));
  ASSERT_TRUE(run_io_until([&] { return !time.pending().empty(); }));
  EXPECT_EQ(time.pending().front(), 60000ms);
  time.advance(60s);
  ASSERT_TRUE(until_received(1, 1));
  // Only READY has been received, so the heartbeat carries sequence number 1.
  EXPECT_EQ(received(1).front().at("d"), 1);
  // Time may only be advanced once the next wait has begun. When that second interval ends with
  // the first heartbeat still unacknowledged, the client closes with 4000 and resumes.
  ASSERT_TRUE(run_io_until([&] { return !time.pending().empty(); }));
  time.advance(60s);
  ASSERT_TRUE(until_received(6, 1)) << "the zombied connection is resumed";
  const json::object after = state();
  EXPECT_EQ(after.at("connections").as_array()[0].at("closed").at("code"), 4000);
}

TEST_F(DiscordClientTest, RefusedConnectionsBackOffToTheCeilingAndAHelloResetsIt) {
  SteppedTime time(timings().sleep);
  fake().admin("discord/config", {{"refuse", 7}});
  LogCapture logs;
  start_recording();
  // Every round waits for the pending back-off and steps over exactly that much, which triggers
  // the next attempt. Seven refusals use up seven rounds, and the eighth attempt connects.
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(run_io_until([&] { return !time.pending().empty(); })) << i;
    time.advance(time.pending().front());
  }
  ASSERT_TRUE(until_received(2, 1));
  auto begun = time.begun();
  // Later waits, such as the heartbeat of the successful connection, are cut off. The wait doubles
  // from 5 s up to 80 s; the next doubling would give 160 s and is held at 120 s.
  begun.resize(7);
  EXPECT_THAT(begun, ::testing::ElementsAre(5s, 10s, 20s, 40s, 80s, 120s, 120s));
  EXPECT_TRUE(logs.contains("Discord Gateway error:"));

  // A refused token closes after IDENTIFY: logged with Discord's reason and retried after 5 s,
  // since the HELLO reset the wait.
  config::settings().DISCORD_BOT_TOKEN = "wrong-token";
  // The open connection was accepted with the old token, so a reconnect is forced to make the
  // client present the new one. The fake is still addressed with the old token, under which that
  // connection is known.
  fake().admin("discord/op", {{"token", kDiscordToken}, {"op", 7}});
  ASSERT_TRUE(run_io_until([&] { return logs.contains("4004"); }));
  ASSERT_TRUE(run_io_until([&] { return !time.pending().empty(); }));
  // Contains rather than an exact list, because a heartbeat wait may be pending beside the
  // back-off.
  EXPECT_THAT(time.pending(), ::testing::Contains(5s));
  EXPECT_TRUE(logs.contains("Discord Gateway error: closed with 4004: Authentication failed."));
  EXPECT_FALSE(logs.contains("wrong-token")) << "the token never reaches the log";
}

TEST_F(DiscordClientTest, ARateLimitedSendIsRetriedOnceAfterItsWait) {
  SteppedTime time(timings().sleep);
  const json::object limited{{"message", "You are being rate limited."}, {"retry_after", 0.8}, {"global", false}};
  fake().admin("discord/fail", {{"method", "POST"}, {"path", "/channels/333/messages"}, {"status", 429}, {"body", limited}});
  // Covers two rules in one call: retry_after 0.8 must become a single wait of 800 ms, and 2500
  // characters must arrive as 2000. One stored message shows that the refused attempt left nothing
  // behind.
  auto sent = time.run(send_discord_message("333", std::string(2500, 'a')));
  EXPECT_THAT(time.begun(), ::testing::ElementsAre(800ms));
  const json::object sent_state = state();
  const auto& messages = sent_state.at("messages").as_array();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].at("content").as_string().size(), 2000u);
  EXPECT_EQ(sent.at("id"), messages[0].at("id"));

  // With "times" 2 both the first attempt and its retry are refused, so the error has to reach the
  // caller.
  fake().admin("discord/fail", {{"method", "POST"}, {"path", "/channels/333/messages"}, {"status", 429}, {"body", limited}, {"times", 2}});
  try {
    time.run(send_discord_message("333", "again"));
    ADD_FAILURE() << "a second 429 raises";
  } catch (const DiscordError& e) {
    EXPECT_EQ(e.status(), 429);
  }
}

TEST_F(DiscordClientTest, RefusalsCarryDiscordsMessageAndIdsMustBeSnowflakes) {
  struct Case {
    const char* name;
    // A function rather than a ready awaitable, so that the call is made inside the try block of
    // the loop below.
    std::function<net::awaitable<json::object>()> call;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unknown message", [] { return edit_discord_message("333", "12345", "x"); },
       "Discord API error 404: Unknown Message"},
      {"a path in the id", [] { return send_discord_message("1/../../guilds/2/channels", "x"); },
       "Invalid Discord id: 1/../../guilds/2/channels"},
      {"21 digits", [] { return send_discord_message(std::string(21, '1'), "x"); },
       "Invalid Discord id: 111111111111111111111"},
  };
  for (const auto& c : cases) {
    try {
      run_io(c.call());
      ADD_FAILURE() << c.name;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
  config::settings().DISCORD_BOT_TOKEN = "refused";
  try {
    run_io(get_bot_info());
    ADD_FAILURE() << "a refused token raises";
  } catch (const DiscordError& e) {
    // discord_message() holds Discord's text alone, without the "Discord API error" prefix and
    // status that what() carries.
    EXPECT_EQ(e.discord_message(), "401: Unauthorized");
  }
  config::settings().DISCORD_BOT_TOKEN = "";
  EXPECT_THROW(run_io(send_discord_message("333", "x")), std::invalid_argument);
}

TEST_F(DiscordClientTest, ReactionsUseTheEncodedEmojiAndNeverRaise) {
  auto sent = run_io(send_discord_message("333", "hello"));
  const std::string id(sent.at("id").as_string());
  run_io(add_reaction("333", id));
  run_io(remove_reaction("333", id));
  run_io(add_reaction("333", "999999"));  // unknown message: swallowed
  const auto puts = fake().requests_to("/reactions/");
  // The swallowed failure counts too: add, remove and the add to an unknown message make three
  // requests. The path holds the four UTF-8 bytes of the default emoji, percent-encoded.
  ASSERT_EQ(puts.size(), 3u);
  EXPECT_EQ(std::string(puts[0].at("path").as_string()),
            "/discord/api/v10/channels/333/messages/" + id + "/reactions/%F0%9F%91%80/@me");
  EXPECT_EQ(puts[1].at("method"), "DELETE");
}

TEST_F(DiscordClientTest, ReadingGoesOnWhileAMessageIsHandled) {
  SteppedTime time(timings().sleep);
  bool release = false;
  int started = 0;
  // The handler polls with the real sleep, not the stepped one, so it stays busy until release is
  // set. Stepped time stands still meanwhile, so the op 1 frame awaited below can only be the
  // answer to the request, not a regular heartbeat.
  start_gateway([&](json::object) -> net::awaitable<void> {
    ++started;
    while (!release) co_await net::sleep_for(std::chrono::milliseconds(5));
  });
  ASSERT_TRUE(until_received(2, 1));
  fake().admin("discord/message", {{"token", kDiscordToken}, {"channel_id", "333"}, {"content", "long"}});
  ASSERT_TRUE(run_io_until([&] { return started == 1; }));
  fake().admin("discord/op", {{"token", kDiscordToken}, {"op", 1}});
  EXPECT_TRUE(until_received(1, 1)) << "a heartbeat request is answered while the handler runs";
  release = true;
  // Lets the handler see release and finish while the local variables it holds by reference still
  // exist.
  run_io_until([] { return false; }, 50ms);
}

}  // namespace
}  // namespace vexo::integrations::discord
