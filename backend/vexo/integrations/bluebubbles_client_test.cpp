/*
 * Runs the BlueBubbles client against a fake server and checks what it returns and which path it
 * requests. The fixture points the settings at the fake and gives both sides the same password;
 * single tests then change a setting to provoke a failure. The last test needs no server, as it
 * covers the key derivation and the address normalisation alone.
 */
#include "vexo/integrations/bluebubbles_client.h"

#include <gmock/gmock.h>

#include "testing/closed_port.h"
#include "vexo/integrations/test_support.h"

namespace vexo::integrations::bluebubbles {
namespace {

namespace json = boost::json;
using halvo::testing::run_io;

class BlueBubblesClientTest : public test_support::MessagingTest {
 protected:
  void SetUp() override {
    MessagingTest::SetUp();
    // The two extra slashes make each request of these tests depend on the trimming in the client.
    config::settings().BLUEBUBBLES_URL = fake().bluebubbles_base() + "//";
    config::settings().BLUEBUBBLES_PASSWORD = "pw";
    fake().admin("bluebubbles/config", {{"password", "pw"}});
  }
};

TEST_F(BlueBubblesClientTest, AnUnreachableServerGivesEmptyReadsAndErrorsOnlyForSends) {
  // Nothing listens on this port, so the connection itself fails and no HTTP status is involved.
  config::settings().BLUEBUBBLES_URL = "http://127.0.0.1:" + std::to_string(halvo::testing::closed_port());
  EXPECT_EQ(run_io(get_server_status()), (json::object{{"connected", false}}));
  EXPECT_TRUE(run_io(fetch_messages("iMessage;-;+33612345678")).empty());
  EXPECT_TRUE(run_io(list_chats()).empty());
  EXPECT_TRUE(run_io(register_webhook("https://x.example/bluebubbles/inbound?key=k")).contains("error"));
  EXPECT_ANY_THROW(run_io(send_message("iMessage;-;+33612345678", "x")));
}

TEST_F(BlueBubblesClientTest, AChatGuidIsOneEncodedSegmentAndThePasswordTheQuery) {
  run_io(send_message("iMessage;-;+33612345678", "un"));
  run_io(send_message("iMessage;-;+33612345678", "deux"));
  // With two messages stored and a limit of 1, the result shows which end of the chat the server
  // starts from.
  const auto messages = run_io(fetch_messages("iMessage;-;+33612345678", 1));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].at("text"), "deux") << "newest first";
  const auto asked = fake().requests_to("/messages?");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(std::string(asked[0].at("path").as_string()),
            "/bluebubbles/api/v1/chat/iMessage%3B-%3B%2B33612345678/messages?limit=1&sort=DESC&password=pw");
}

TEST_F(BlueBubblesClientTest, TheWebhookIsRegisteredOnlyWhenTheServerLacksIt) {
  const std::string address = "https://me.example/bluebubbles/inbound?key=k";
  EXPECT_FALSE(run_io(register_webhook(address)).contains("error"));
  EXPECT_EQ(run_io(register_webhook(address)).at("registered"), false);
  EXPECT_EQ(fake().admin("bluebubbles/state").at("webhooks").as_array().size(), 1u);
  // The fake still expects "pw", so this covers a refusal by a reachable server, which must look
  // the same as an unreachable one.
  config::settings().BLUEBUBBLES_PASSWORD = "wrong";
  EXPECT_EQ(run_io(get_server_status()), (json::object{{"connected", false}}));
}

TEST(BlueBubblesKey, IsDerivedFromThePasswordAndNormalisedAddressesCompare) {
  // Pins the derivation to a literal, because a changed key would invalidate addresses already
  // registered.
  EXPECT_EQ(inbound_key("pw"), "XwcK74lQv5KF8h-ldC_UJL2FxB480_BHtaAG1hYJTDI");
  EXPECT_EQ(inbound_key(""), "");
  EXPECT_EQ(normalise_address(" +33 6 12 34 56 78"), "33612345678");
  EXPECT_EQ(normalise_address("++Ana@Example.NET"), "ana@example.net");
}

}  // namespace
}  // namespace vexo::integrations::bluebubbles
