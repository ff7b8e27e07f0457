// The organisation and user requirements of cloud-backed routes, against the fake cloud.
#include <gtest/gtest.h>

#include "testing/fake_cloud_driver.h"
#include "vexo/routers/common.h"

namespace vexo {
namespace {

using namespace llm::fake_cloud;

class CloudRequirementsTest : public CloudTest {};

// The status and detail of the HttpError that `task` ends with; {0, ""} when it succeeds.
template <class T>
std::pair<int, std::string> refusal(net::awaitable<T> task) {
  // Only HttpError is turned into a result; an exception of another type leaves this helper and
  // fails the test.
  try {
    run(std::move(task));
  } catch (const net::HttpError& e) {
    return {e.status(), std::string(e.detail().as_string())};
  }
  return {0, ""};
}

// Runs both requirements against the same three account states, because they refuse the same state
// differently: signed out, require_org stops at the connection check with 503, while
// require_org_and_user gets as far as the organisation and answers 401.
TEST_F(CloudRequirementsTest, RefusalsInTheirOrder) {
  struct Case {
    const char* name;
    bool signed_in;
    bool personal_account;
    std::pair<int, std::string> org;
    std::pair<int, std::string> org_and_user;
  };
  const Case cases[] = {
      {"signed out",
       false,
       false,
       {503, "Halvo not connected"},
       {401, "Halvo auth required (no org)"}},
      {"signed in, no account",
       true,
       false,
       {503, "No organization found"},
       {401, "Halvo auth required (no org)"}},
      {"signed in with a personal account", true, true, {0, ""}, {0, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake().reset();
    configure(false);
    if (c.signed_in) sign_in();
    std::string personal;
    if (c.personal_account) personal = seed_personal_account(fake());
    EXPECT_EQ(refusal(require_org()), c.org);
    // Makes the second requirement resolve the organisation itself instead of building on the
    // lookup that the line above has just made.
    get_cloud_db_client()->forget_org_id();
    EXPECT_EQ(refusal(require_org_and_user()), c.org_and_user);
    if (c.personal_account) {
      // The {0, ""} results above only show that nothing was refused, so the returned values are
      // compared here.
      EXPECT_EQ(run(require_org_and_user()), std::make_pair(personal, std::string(kUser)));
      const auto [client, org] = run(require_org());
      EXPECT_EQ(client, get_cloud_db_client());
      EXPECT_EQ(org, personal);
    }
  }
}

TEST_F(CloudRequirementsTest, ALocalDatabaseWithoutSignInHasNoUser) {
  configure(true);
  fake().admin("POST", "rest/config", json::object{{"anon_all", true}});
  // The single row supplies the organisation id expected below. Its user_id must not be taken for
  // a signed-in user, so the second check gets past the organisation and fails on the user.
  fake().insert("app_chat", json::object{{"id", "c1"},
                                         {"org_uuid", "44444444-4444-4444-8444-444444444444"},
                                         {"user_id", "55555555-5555-4555-8555-555555555555"}});
  EXPECT_EQ(run(require_org()).second, "44444444-4444-4444-8444-444444444444");
  EXPECT_EQ(refusal(require_org_and_user()),
            std::make_pair(401, std::string("Halvo auth required (no user)")));
}

}  // namespace
}  // namespace vexo
