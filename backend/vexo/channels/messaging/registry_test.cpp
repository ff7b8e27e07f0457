/*
 * Exercises the registry and the adapters behind it from the outside: settings go in, a send runs
 * on the test's I/O loop, and the assertions read the returned object, the requests a fake service
 * logged and the payload of the message-sent hook. The registry and hook tests share process-wide
 * state, so their fixture rebuilds both registries before each test. The SMS proxy and e-mail
 * tests call an adapter directly, without the registry. E-mail goes to a Python SMTP peer running
 * as a child process, which leaves its messages and commands in a temporary folder that the tests
 * read back.
 */
#include "vexo/channels/messaging/registry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "testing/fake_cloud_driver.h"
#include "testing/scoped_env.h"
#include "vexo/agent/hooks.h"
#include "vexo/channels/messaging/adapters.h"
#include "testing/closed_port.h"
#include "vexo/integrations/test_support.h"

namespace vexo::messaging {
namespace {

namespace json = boost::json;
using halvo::testing::run_io;
using halvo::testing::run_io_until;

class RegistryTest : public integrations::test_support::MessagingTest {
 protected:
  // Both registries outlive a test, so they are emptied before the channels and the recording hook
  // go in. The hook captures `this`, which is why TearDown clears the hooks before the fixture is
  // destroyed.
  void SetUp() override {
    MessagingTest::SetUp();
    get_channel_registry().clear();
    register_all_channels();
    get_hook_registry().clear();
    get_hook_registry().register_hook(HookEvent::MESSAGE_SENT, "record",
                                      [this](const HookPayload& p) -> net::awaitable<void> {
                                        sent_.push_back(p.data);
                                        co_return;
                                      });
  }
  void TearDown() override { get_hook_registry().clear(); }
  // Gives the text of whatever exception the send ends in, so refusals by the registry and errors
  // from an adapter are compared the same way. An empty string means the send succeeded.
  std::string send_error(const std::string& channel, const std::string& to) {
    try {
      run_io(get_channel_registry().send(channel, to, "hello"));
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  // The data of each message-sent event, in order of arrival. The event is emitted in the
  // background, so it may still be empty when send() has returned.
  std::vector<json::object> sent_;
};

TEST_F(RegistryTest, ListsTheFiveChannelsInOrderWithTheirLimitsAndState) {
  auto& s = config::settings();
  s.TELEGRAM_BOT_TOKEN.clear();
  s.SMTP_HOST = "smtp.example";
  s.SMTP_USER = "zarel@halvo.example";
  // The URL without its password leaves imessage unconfigured, so email is the one channel
  // expected to report true here.
  s.BLUEBUBBLES_URL = "http://bb.example";
  const auto list = get_channel_registry().list_all();
  const std::vector<std::tuple<const char*, const char*, bool, int>> want = {
      {"telegram", "Telegram", false, 4096},  {"sms", "SMS (Twilio)", false, 1600},
      {"email", "Email (SMTP)", true, 100000}, {"discord", "Discord", false, 2000},
      {"imessage", "iMessage", false, 20000}};
  ASSERT_EQ(list.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& c = list[i].as_object();
    EXPECT_EQ(c.at("channel_id"), std::get<0>(want[i]));
    EXPECT_EQ(c.at("display_name"), std::get<1>(want[i]));
    EXPECT_EQ(c.at("configured"), std::get<2>(want[i]));
    EXPECT_EQ(c.at("max_length"), std::get<3>(want[i]));
  }
  // Configuration follows the settings at each call.
  s.TWILIO_ACCOUNT_SID = "AC1";
  s.TWILIO_AUTH_TOKEN = "t";
  s.TWILIO_PHONE_NUMBER = "+15550001";
  s.BLUEBUBBLES_PASSWORD = "p";
  // The three are email, which was configured above, and now sms and imessage. Telegram's token
  // was cleared and discord has no token.
  EXPECT_EQ(get_channel_registry().get_configured().size(), 3u);
}

TEST_F(RegistryTest, RefusesUnknownAndUnconfiguredChannelsWithoutSending) {
  EXPECT_EQ(send_error("fax", "x"),
            "Unknown channel: fax. Available: ['telegram', 'sms', 'email', 'discord', 'imessage']");
  // An account and a token without TWILIO_PHONE_NUMBER still count as unconfigured, so the
  // registry itself refuses and the adapter is not reached.
  config::settings().TWILIO_ACCOUNT_SID = "AC1";
  config::settings().TWILIO_AUTH_TOKEN = "t";
  EXPECT_EQ(send_error("sms", "+15550002"),
            "Channel 'sms' is not configured (missing API keys/tokens)");
  // A bot token is enough to pass the registry's check. The next two refusals therefore come from
  // the adapter, and show that its messages reach the caller unchanged.
  config::settings().DISCORD_BOT_TOKEN = "d";
  EXPECT_EQ(send_error("discord", ""), "No channel_id provided and DISCORD_CHANNEL_ID not set");
  // An id that is not a snowflake is refused before the bot's token goes anywhere.
  EXPECT_EQ(send_error("discord", "1/../../guilds/2"), "Invalid Discord id: 1/../../guilds/2");
  config::settings().BLUEBUBBLES_URL = "http://bb.example";
  config::settings().BLUEBUBBLES_PASSWORD = "p";
  EXPECT_EQ(send_error("imessage", ""), "No recipient provided and BLUEBUBBLES_CHAT_ID not set");
  // This message comes from the adapter, so the case relies on a Telegram token being set already;
  // the test itself sets none.
  EXPECT_EQ(send_error("telegram", ""), "No chat_id provided and TELEGRAM_CHAT_ID not set");
  // A wrongly emitted event would arrive in the background, so the loop runs for a moment before
  // the list is checked for being empty.
  halvo::testing::run_io_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(fake().requests().empty());
}

TEST_F(RegistryTest, TelegramWithoutARecipientGoesToTheLinkedChat) {
  chat(111);
  config::settings().TELEGRAM_CHAT_ID = "111";
  // The empty recipient makes the adapter fall back to TELEGRAM_CHAT_ID.
  auto result = run_io(get_channel_registry().send("telegram", "", "Hi *there*"));
  EXPECT_EQ(result.at("chat_id"), "111");
  EXPECT_TRUE(result.at("message_id").is_int64());
  ASSERT_TRUE(run_io_until([&] { return !sent_.empty(); }));
  // The event carries the arguments as the caller gave them: `to` stays empty although chat 111
  // was used, and the length is that of "Hi *there*", 10 with its asterisks, not the 8 characters
  // of the delivered "Hi there".
  EXPECT_EQ(sent_[0], (json::object{{"channel", "telegram"}, {"to", ""}, {"content_length", 10}}));
  const auto messages = fake().telegram_state().at("messages").as_array();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].at("text"), "Hi there");
}

TEST_F(RegistryTest, SmsGoesToTwilioWithBasicAuthCutToItsLimit) {
  auto& s = config::settings();
  // The slash shows that the account id is escaped as a single path segment: AC/1 must appear as
  // AC%2F1 in the logged path, or it would split into two segments.
  s.TWILIO_ACCOUNT_SID = "AC/1";
  s.TWILIO_AUTH_TOKEN = "tw-secret";
  s.TWILIO_PHONE_NUMBER = "+15550001";
  fake().admin("twilio/account", {{"sid", "AC/1"}, {"token", "tw-secret"}});
  // 2000 characters go in and 1600 arrive, the max_length that the registry lists for sms. The
  // text is cut, not refused or split, since the fake holds one message afterwards.
  auto result = run_io(get_channel_registry().send("sms", "+15550002", std::string(2000, 'x')));
  EXPECT_EQ(result.at("to"), "+15550002");
  EXPECT_TRUE(std::string_view(result.at("sid").as_string()).starts_with("SM"));
  const auto messages = fake().admin("twilio/messages").as_array();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].at("body").as_string().size(), 1600u);
  EXPECT_EQ(messages[0].at("from"), "+15550001");
  const auto logged = fake().requests_to("/Messages.json");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].at("path"), "/twilio/2010-04-01/Accounts/AC%2F1/Messages.json");
  ASSERT_TRUE(run_io_until([&] { return !sent_.empty(); }));
  EXPECT_EQ(sent_[0].at("to"), "+15550002");

  // Twilio's refusal names its code and message; a wrong token its 401.
  EXPECT_EQ(send_error("sms", "555"), "Twilio error 21211: The 'To' number 555 is not a valid phone number.");
  s.TWILIO_AUTH_TOKEN = "wrong";
  EXPECT_EQ(send_error("sms", "+15550002"), "Twilio error 20003: Authenticate");
  // The two failed sends must add no event, so the count stays at the one from the successful
  // send.
  EXPECT_EQ(sent_.size(), 1u);
}

// Uses the cloud fixture in place of the messaging one, because the request is expected on the
// proxy's path and needs a signed-in session.
class SmsProxyTest : public llm::fake_cloud::CloudTest {};

TEST_F(SmsProxyTest, ThroughTheEdgeProxyNoTwilioCredentialsAreSent) {
  sign_in();
  auto& s = config::settings();
  s.TWILIO_ACCOUNT_SID = "AC9";
  s.TWILIO_AUTH_TOKEN = "tw-secret";
  s.TWILIO_PHONE_NUMBER = "+15550001";
  // The adapter is called directly, so neither the registry's configured check nor its event is
  // involved.
  auto result = run_io(make_sms_channel()->send("+15550002", "hi", {}));
  EXPECT_EQ(result.at("to"), "+15550002");
  const auto log = fake().log({{"path", "/proxy/twilio/2010-04-01/Accounts/AC9/Messages.json"}});
  ASSERT_EQ(log.size(), 1u);
  // Twilio's token is set in the settings, yet the request must carry the session token instead of
  // a basic-auth header.
  EXPECT_EQ(llm::fake_cloud::header_of(log[0], "authorization"), "");
  EXPECT_NE(llm::fake_cloud::header_of(log[0], "x-supabase-token"), "");
  // The body is form-encoded, so the plus of each number must arrive as %2B; a bare plus would be
  // read as a space.
  EXPECT_EQ(log[0].at("body"), "To=%2B15550002&From=%2B15550001&Body=hi");
}

// The e-mail adapter against aiosmtpd: STARTTLS and AUTH required, a test CA made with openssl.
class SmtpPeer {
 public:
  // The folder's path is passed both to the script and to the process wrapper, so `dir_` has to
  // exist before `process_` is built.
  explicit SmtpPeer(bool starttls)
      : process_(argv(dir_.path(), starttls), dir_.path(), "SMTP_PORT", "SMTP peer") {}
  int port() const { return process_.port(); }
  std::filesystem::path ca() const { return dir_ / "ca.pem"; }
  // Directory iteration has no defined order, so the files are sorted by name. A caller that takes
  // back() as the newest message relies on the names sorting in order of arrival.
  std::vector<json::object> messages() const {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "messages")) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<json::object> out;
    for (const auto& f : files) out.push_back(json::parse(halvo::testing::read_file(f)).as_object());
    return out;
  }
  std::string commands() const { return halvo::testing::read_file(dir_ / "commands.log"); }

 private:
  // Static because it runs while the members are still being initialised. The script is looked up
  // beside the folder named by HALVO_FAKE_CLOUD_DIR, or, when that is unset, relative to this
  // source file.
  static std::vector<std::string> argv(const std::filesystem::path& dir, bool starttls) {
    const char* cloud = std::getenv("HALVO_FAKE_CLOUD_DIR");
    const auto fakes = cloud ? std::filesystem::path(cloud).parent_path()
                             : std::filesystem::path(__FILE__).parent_path() / "../../../../tests/fakes";
    const auto script = std::filesystem::absolute(fakes / "messaging" / "smtp_peer.py");
    std::vector<std::string> a{"/usr/bin/python3", script.string(), "--dir", dir.string()};
    if (!starttls) a.emplace_back("--no-starttls");
    return a;
  }
  // Members are built in this order and destroyed in reverse, so the folder is there before the
  // process starts and is removed after the process object is gone. Keep the order.
  halvo::testing::TempDir dir_;
  halvo::testing::FakeProcess process_;
};

class EmailTest : public integrations::test_support::MessagingTest {
 protected:
  // One peer is started on first use and shared by the tests of this suite. Its messages and
  // command log accumulate, so a test compares with a count or a copy taken beforehand and not
  // with an empty state.
  static SmtpPeer& peer() {
    static SmtpPeer p(true);
    return p;
  }
  void SetUp() override {
    MessagingTest::SetUp();
    auto& s = config::settings();
    s.SMTP_HOST = "localhost";
    s.SMTP_PORT = peer().port();
    s.SMTP_USER = "zarel@halvo.example";
    s.SMTP_PASSWORD = "s3cret";
  }
  // Catches std::invalid_argument alone, so an error of another type leaves the helper and fails
  // the test. The exception type is thereby checked along with the text.
  std::string error_of(const std::string& to, json::object metadata = {}) {
    try {
      run_io(make_email_channel()->send(to, "body", std::move(metadata)));
    } catch (const std::invalid_argument& e) {
      return e.what();
    }
    return "";
  }
  // Initialised with the fixture, before SetUp runs, so the peer and its CA file already exist
  // when the first connection looks for trusted certificates.
  halvo::testing::ScopedEnv ca_{"SSL_CERT_FILE", peer().ca().string()};
};

TEST_F(EmailTest, DeliversTheWholeUtf8MessageWithItsHeaders) {
  struct Case {
    const char* name;
    json::object metadata;
    std::string subject;
    std::string body;
  } cases[] = {
      {"default subject", {}, "Message from Zarel", "Bonjour, ça va ? 👋\nDeuxième ligne."},
      {"encoded subject", {{"subject", "Réunion à 9 h"}}, "Réunion à 9 h", "ok"},
      {"long body", {}, "Message from Zarel", std::string(150000, 'w')},
  };
  for (auto& c : cases) {
    const auto before = peer().messages().size();
    auto result = run_io(make_email_channel()->send("ana@x.example", c.body, c.metadata));
    EXPECT_EQ(result, (json::object{{"to", "ana@x.example"}, {"subject", c.subject}})) << c.name;
    const auto all = peer().messages();
    ASSERT_EQ(all.size(), before + 1) << c.name;
    const auto& m = all.back();
    EXPECT_EQ(m.at("subject"), c.subject) << c.name;
    EXPECT_EQ(m.at("body").as_string(), c.body) << c.name;
    EXPECT_EQ(m.at("charset"), "utf-8") << c.name;
    EXPECT_EQ(m.at("content_type"), "text/plain") << c.name;
    EXPECT_EQ(m.at("from"), "zarel@halvo.example") << c.name;
    EXPECT_EQ(m.at("to"), "ana@x.example") << c.name;
    EXPECT_EQ(m.at("date"), true) << c.name;
    EXPECT_FALSE(m.at("message_id").as_string().empty()) << c.name;
    EXPECT_EQ(m.at("tls"), true) << c.name;
  }
}

TEST_F(EmailTest, FailuresAreMappedAndUnsafeHeadersRefusedBeforeConnecting) {
  config::settings().SMTP_PASSWORD = "wrong";
  EXPECT_THAT(error_of("ana@x.example"), ::testing::StartsWith("SMTP authentication failed: "));
  config::settings().SMTP_PASSWORD = "s3cret";
  EXPECT_EQ(error_of("x@y.example"), "Recipient refused: x@y.example");

  // The peer's command log is copied here and compared after the loop. If it is unchanged, none of
  // these refusals got as far as sending a command.
  const auto before = peer().commands();
  EXPECT_EQ(error_of("ana@x.example", {{"subject", "Hi\r\nBcc: z@z.example"}}),
            "SMTP error: header holds a line break");
  for (const char* to : {"a@x.example, b@x.example", "a@x.example\r\nBcc: z@z.example", "", "not an address"})
    EXPECT_EQ(error_of(to), std::string("Recipient refused: ") + to) << to;
  EXPECT_EQ(peer().commands(), before);

  config::settings().SMTP_PORT = halvo::testing::closed_port();
  EXPECT_THAT(error_of("ana@x.example"), ::testing::StartsWith("Cannot connect to SMTP server: "));
}

TEST_F(EmailTest, AServerWithoutStarttlsNeverSeesTheLogin) {
  // A separate peer, as the shared one offers STARTTLS. The login from SetUp stays in the
  // settings, so the adapter has credentials it must hold back.
  SmtpPeer plain(false);
  config::settings().SMTP_PORT = plain.port();
  EXPECT_THAT(error_of("ana@x.example"), ::testing::StartsWith("SMTP error: "));
  EXPECT_EQ(plain.commands().find("AUTH"), std::string::npos);
  EXPECT_TRUE(plain.messages().empty());
}

}  // namespace
}  // namespace vexo::messaging
