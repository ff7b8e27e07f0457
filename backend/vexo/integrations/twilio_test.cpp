/*
 * Checks the proof that a webhook request came from Twilio, and the clean-up of spoken text and
 * phone numbers. The requests are built by post() around one fixed form, while the expected
 * signatures are constants computed outside this code, so signature() is not merely compared with
 * itself. The checks read the public address, token and phone number from the global settings, so
 * each test sets them before it calls the code.
 */
#include "vexo/integrations/twilio.h"

#include <gmock/gmock.h>

#include "net/http.h"
#include "net/url.h"
#include "vexo/integrations/test_support.h"

namespace vexo::integrations::twilio {
namespace {

// A form with a repeated name, an ampersand and non-ASCII text; the signatures below were made
// with Python's hmac over the address and the fields sorted by name, then value.
const net::QueryItems kSignedForm = {
    {"From", "+33612345678"}, {"Body", "Salut & \xC3\xA0+"}, {"To", "+15005550006"}, {"Body", "b"}};
constexpr const char* kOverPublic = "ban+52axvK9B2INiDf7P4h03dqI=";      // https://hooks.example.net/…
constexpr const char* kOverDefaultPort = "r+Bl0lS6YV7s/AHwhAhAoun7EJk=";  // https://hooks.example.net:443/…
constexpr const char* kOverHttp = "FDZSKeXOFeS5nZtTpxrBZoRBjFc=";        // http://hooks.example.net/…

class TwilioProofTest : public test_support::MessagingTest {
 protected:
  // An empty signature leaves the header out altogether, so the "no signature" case covers a
  // missing header, not an empty one. The target keeps its query because the signed address
  // includes "?x=1".
  static net::Request post(const std::string& signature) {
    net::Request req;
    req.method = "POST";
    net::parse_target("/twilio-sms/webhook?x=1", req);
    req.headers.set("Content-Type", "application/x-www-form-urlencoded");
    if (!signature.empty()) req.headers.set(std::string(kSignatureHeader), signature);
    req.body = net::encode_query(kSignedForm);
    return req;
  }
};

TEST_F(TwilioProofTest, TheSignatureCoversThePublicAddressWithOrWithoutTheDefaultPort) {
  EXPECT_EQ(signature("tok", "https://hooks.example.net/twilio-sms/webhook?x=1", kSignedForm), kOverPublic);
  struct Case {
    const char* name;
    std::string public_url;
    std::string token;
    std::string signature;
    bool passes;
  };
  const Case cases[] = {
      {"as configured", "https://hooks.example.net", "tok", kOverPublic, true},
      {"default port written at Twilio", "https://hooks.example.net", "tok", kOverDefaultPort, true},
      {"default port written here", "https://hooks.example.net:443/", "tok", kOverPublic, true},
      {"another scheme", "https://hooks.example.net", "tok", kOverHttp, false},
      {"another token", "https://hooks.example.net", "other", kOverPublic, false},
      {"no public address", "", "tok", kOverPublic, false},
      {"no auth token", "https://hooks.example.net", "", kOverPublic, false},
      {"no signature", "https://hooks.example.net", "tok", "", false},
  };
  for (const auto& c : cases) {
    auto& s = config::settings();
    s.BACKEND_PUBLIC_URL = c.public_url;
    s.TWILIO_AUTH_TOKEN = c.token;
    const auto req = post(c.signature);
    EXPECT_EQ(signature_valid(req), c.passes) << c.name;
    // signed_at_head() is expected to look only at whether address, token and header are present.
    // "another token" therefore expects true here and false from signature_valid().
    EXPECT_EQ(signed_at_head(req), !c.public_url.empty() && !c.token.empty() && !c.signature.empty()) << c.name;
  }
  // The form gains a field after signing. The settings are written again so that this check does
  // not depend on the last row of the table.
  auto altered = post(kOverPublic);
  altered.body += "&Extra=1";
  config::settings().BACKEND_PUBLIC_URL = "https://hooks.example.net";
  config::settings().TWILIO_AUTH_TOKEN = "tok";
  EXPECT_FALSE(signature_valid(altered));
}

TEST_F(TwilioProofTest, SpokenTextAndNumbers) {
  EXPECT_EQ(xml_escape(spoken_text("**Bonjour** (test) <ok> & 'fin'")), "Bonjour test &lt;ok &amp; &apos;fin&apos;");
  // 497 letters and three dots make 500 characters.
  EXPECT_EQ(spoken_text(std::string(600, 'a')), std::string(497, 'a') + "...");
  config::settings().USER_PHONE_NUMBER = "33612345678";
  for (const char* n : {"+33612345678", "33 6 12 34 56 78", "++33612345678", " +33 6 12 34 56 78"}) EXPECT_TRUE(is_user_number(n)) << n;
  for (const char* n : {"+33612345679", "", "3361234567"}) EXPECT_FALSE(is_user_number(n)) << n;
  // With no number configured, even an empty caller must not match.
  config::settings().USER_PHONE_NUMBER = "";
  EXPECT_FALSE(is_user_number(""));
}

}  // namespace
}  // namespace vexo::integrations::twilio
