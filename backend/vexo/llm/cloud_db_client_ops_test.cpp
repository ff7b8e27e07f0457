// The operations of the cloud-database client against the fake cloud, family by family: the
// requests each sends (method, path, filters, Prefer) and what it makes of the answer.
#include <gtest/gtest.h>


#include "testing/fake_cloud_driver.h"
#include "vexo/llm/cloud_db_client.h"

namespace vexo::llm {
namespace {

using namespace fake_cloud;

// The id of a second user. It owns or joins teams beside the signed-in kUser, and it also serves
// as a well-formed id that no worker task or calendar event carries, so that lookups by it must
// come back empty.
constexpr const char* kOther = "66666666-6666-4666-8666-666666666666";

// Shared ground of the tests below. Rows are seeded straight into the fake cloud, the client is
// called through `run`, and two things are then checked: the requests it sent, taken with
// `during`, and the rows left behind, read with `row_by_id` without going through the client.
class CloudOpsTest : public CloudTest {
 protected:
  // The second user is registered before the sign-in, so each test starts with kUser signed in and
  // kOther already known to the fake cloud as a possible team owner or member.
  void SetUp() override {
    CloudTest::SetUp();
    fake().admin("POST", "auth/user", json::object{{"id", kOther}, {"email", "other@x.test"}});
    sign_in();
  }

  // The database requests made while `f` runs.
  template <class F>
  json::array during(F&& f) {
    // The log keeps growing during a test, so its length beforehand marks where the requests of
    // `f` begin: with 5 entries before and 7 after, the last 2 are returned. Requests made outside
    // `f` stay out of the result.
    const auto before = rest_log().size();
    f();
    // The log is copied once into a local because both iterators below must come from the same
    // array; two separate calls could give iterators of two different arrays.
    const auto all = rest_log();
    return json::array(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }

  // Reads the stored row itself, so a test can tell what the database holds from what the client
  // reported. An unknown id gives an empty object: `empty()` then shows that the row is gone,
  // while `at()` on a column throws and fails the test.
  json::object row_by_id(const std::string& table, const std::string& id) {
    for (const auto& r : fake().rows(table)) {
      // The type is checked first because `as_string` throws on a value that is not a string; such
      // a row is passed over.
      if (r.at("id").is_string() && r.at("id").as_string() == id) return r.as_object();
    }
    return {};
  }
};

// Turns an id from an answer into text for the next call. A value of another type, null included,
// becomes "" and does not throw, so a wrong answer shows up later as a lookup that finds nothing.
std::string str(const json::value& v) { return v.is_string() ? std::string(v.as_string()) : ""; }

// ---------------------------------------------------------------------------------------------

TEST_F(CloudOpsTest, AccountsAndOrganisations) {
  auto c = client();
  // Called without `run`: this one answers directly, while the calls that go to the cloud return
  // something that has to be run to its end.
  const auto info = c->get_account_info();
  EXPECT_EQ(info.at("user_id"), kUser);
  EXPECT_EQ(info.at("username"), "tester");
  EXPECT_EQ(info.at("email"), "tester@example.test");

  const std::string personal = seed_personal_account(fake());
  // The first id names the member and the second the primary owner: kUser owns alpha but is a
  // plain member of beta. The theme has a key `x` that the client does not know and lacks
  // `primaryForeground`; both matter when the theme is read back below.
  const std::string alpha = seed_team(fake(), "alpha", kUser, kUser,
                                      {{"theme", json::object{{"primary", "#111"}, {"x", 1}}}});
  const std::string beta = seed_team(fake(), "beta", kUser, kOther);
  seed_team(fake(), "foreign", kOther, kOther);  // not the user's
  // A teammate's membership, which row-level security lets the user read.
  fake().insert(
      "accounts_memberships",
      json::object{{"account_id", alpha}, {"user_id", kOther}, {"account_role", "member"}});

  json::array orgs;
  auto reqs = during([&] { orgs = run(c->get_organizations()); });
  // The user filter carries weight here: kOther's membership of alpha is readable too, and without
  // `user_id` alpha would be listed a second time with the role "member". The inner join lets the
  // filter on the account's kind drop whole membership rows.
  expect_requests(
      reqs, {{"GET",
              "/rest/v1/accounts_memberships",
              {{"select", "account_id,account_role,accounts!inner(id,name,email,picture_url,slug)"},
               {"accounts.is_personal_account", "eq.false"},
               {"user_id", std::string("eq.") + kUser}}}});
  EXPECT_EQ(query_of(reqs[0], "order"), "account_id.asc");
  // In account id order, each team once with the user's own role.
  const bool alpha_first = alpha < beta;
  // The test does not choose the ids, so the expected places are worked out from them. If beta's
  // id sorts first, `first` is beta, and alpha is looked for at index 1.
  const std::string first = alpha_first ? alpha : beta;
  ASSERT_EQ(orgs.size(), 2u);
  const auto& a = orgs[alpha_first ? 0 : 1];
  const auto& b = orgs[alpha_first ? 1 : 0];
  EXPECT_EQ(a.at("id"), alpha);
  EXPECT_EQ(a.at("role"), "owner");
  EXPECT_EQ(a.at("slug"), "alpha-slug");
  EXPECT_EQ(b.at("id"), beta);
  EXPECT_EQ(b.at("role"), "member");

  std::optional<json::object> profile;
  reqs = during([&] { profile = run(c->get_profile()); });
  // The owner alone would not single out the profile, because kUser is also the primary owner of
  // alpha; the filter on personal accounts leaves one row.
  expect_requests(reqs, {{"GET",
                          "/rest/v1/accounts",
                          {{"select", "id,name,email,picture_url,first_name,last_name"},
                           {"is_personal_account", "eq.true"},
                           {"primary_owner_user_id", std::string("eq.") + kUser}}}});
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->at("id"), personal);

  // The caller's map cannot move the account or change what kind of account it is.
  json::array changed;
  reqs = during([&] {
    changed = run(c->update_profile({{"first_name", "Ada"},
                                     {"id", alpha},
                                     {"primary_owner_user_id", kOther},
                                     {"is_personal_account", false},
                                     {"email", "evil@x.test"}}));
  });
  expect_requests(reqs, {{"PATCH", "/rest/v1/accounts", {{"is_personal_account", "eq.true"}}}});
  // The body is compared as a whole text, so a protected key that slipped through would fail here.
  // Of the five keys passed in, `first_name` is the one that is sent; the email is dropped along
  // with the id, the owner and the account kind.
  EXPECT_EQ(json::serialize(reqs[0].at("json")), R"({"first_name":"Ada"})");
  ASSERT_EQ(changed.size(), 1u);
  const auto stored = row_by_id("accounts", personal);
  EXPECT_EQ(stored.at("first_name"), "Ada");
  EXPECT_EQ(stored.at("primary_owner_user_id"), kUser);
  EXPECT_EQ(stored.at("email"), "tester@example.test");

  // The managed team: the active organisation when it is a team, else the first membership.
  struct ManagedCase {
    const char* name;
    // Both cases must set this, since the loop dereferences it without a check.
    std::optional<std::string> active;
    std::string expected;
  };
  // The team that is not first in the list. Making it active sets the two cases apart: with the
  // first team active, the fallback and the active organisation would give the same answer and the
  // test could not tell them apart.
  const std::string second = alpha_first ? beta : alpha;
  for (const auto& m : {ManagedCase{"personal active", personal, first},
                        ManagedCase{"a team active", second, second}}) {
    SCOPED_TRACE(m.name);
    run(c->switch_org(*m.active));
    const auto team = run(c->get_organisation());
    ASSERT_TRUE(team);
    EXPECT_EQ(team->at("id"), m.expected);
  }
  run(c->switch_org(alpha));
  const auto team = run(c->get_organisation());
  ASSERT_TRUE(team);
  // The theme is brought into a fixed shape on reading: the seeded `x` is gone, and the colour
  // that was never stored appears as null, so a caller finds both keys in either case.
  EXPECT_EQ(json::serialize(team->at("theme")), R"({"primary":"#111","primaryForeground":null})");
  EXPECT_EQ(team->at("role"), "owner");
  EXPECT_EQ(team->at("primary_owner_user_id"), kUser);
  EXPECT_EQ(team->at("slug"), "alpha-slug");

  reqs = during([&] {
    changed = run(c->update_organisation(
        alpha,
        {{"name", "Alpha 2"}, {"is_personal_account", true}, {"primary_owner_user_id", kOther}}));
  });
  expect_requests(reqs, {{"PATCH",
                          "/rest/v1/accounts",
                          {{"id", "eq." + alpha}, {"is_personal_account", "eq.false"}}}});
  // As with the profile, the keys that would turn the team into a personal account or hand it to
  // another owner are taken out before the request; the name is what remains.
  EXPECT_EQ(json::serialize(reqs[0].at("json")), R"({"name":"Alpha 2"})");
  EXPECT_EQ(changed.size(), 1u);
  EXPECT_EQ(row_by_id("accounts", alpha).at("is_personal_account"), false);
  // Filtered on team accounts: the personal account is never renamed this way.
  EXPECT_TRUE(run(c->update_organisation(personal, {{"name", "x"}})).empty());

  changed = run(c->update_organisation_color(alpha, "#123456", "#ffffff"));
  ASSERT_EQ(changed.size(), 1u);
  // The theme is replaced and not merged: the stored object holds the two new colours and no
  // longer the seeded `x`.
  EXPECT_EQ(json::serialize(row_by_id("accounts", alpha).at("theme")),
            R"({"primary":"#123456","primaryForeground":"#ffffff"})");

  // Leaving a team owned by someone else removes the membership only.
  reqs = during([&] { changed = run(c->leave_organisation(beta)); });
  // Both filters are needed. The team's id alone would match the memberships of its other members
  // as well, and the user's id alone would match the user's memberships of other teams.
  expect_requests(reqs,
                  {{"DELETE",
                    "/rest/v1/accounts_memberships",
                    {{"account_id", "eq." + beta}, {"user_id", std::string("eq.") + kUser}}}});
  EXPECT_EQ(changed.size(), 1u);
  EXPECT_FALSE(row_by_id("accounts", beta).empty());
  // Deleting is the primary owner's alone: the database deletes no row of beta.
  EXPECT_TRUE(run(c->delete_organisation(beta)).empty());
  reqs = during([&] { changed = run(c->delete_organisation(alpha)); });
  // The filter on the account kind makes this call unable to hit a personal account, even if its
  // id is passed as that of an organisation.
  expect_requests(reqs, {{"DELETE",
                          "/rest/v1/accounts",
                          {{"id", "eq." + alpha}, {"is_personal_account", "eq.false"}}}});
  EXPECT_EQ(changed.size(), 1u);

  json::value created;
  reqs = during([&] { created = run(c->create_organisation("Acme, Inc. (EU)")); });
  expect_requests(reqs, {{"POST", "/rest/v1/rpc/create_team_account", {}}});
  // The name travels in a JSON body, so its comma, dot and parentheses arrive unchanged. The raw
  // string needs the delimiter `j` because the text itself contains a closing parenthesis followed
  // by a quote, which would end a plain one early.
  EXPECT_EQ(json::serialize(reqs[0].at("json")), R"j({"account_name":"Acme, Inc. (EU)"})j");
  EXPECT_EQ(created.at("name"), "Acme, Inc. (EU)");

  // Accessible accounts: the personal account as "user", each team by its slug.
  const auto accessible = run(c->get_accessible_accounts());
  EXPECT_EQ(json::serialize(accessible.at(personal)), R"({"slug":"user","is_personal":true})");
  EXPECT_EQ(accessible.at(str(created.at("id"))).at("is_personal"), false);
  // Two are left: beta was left and alpha deleted above, and `foreign` never had kUser as a
  // member. That leaves the personal account and the team just created.
  EXPECT_EQ(accessible.size(), 2u);
}

TEST_F(CloudOpsTest, OrganisationsOn401AreEmpty) {
  // With `times` 0 the rule is not used up by the first matching request, so asking again would
  // meet the same 401. The client is expected to turn that status into an empty list and not into
  // an exception.
  fake().script({json::object{{"path", "/rest/v1/accounts_memberships"},
                              {"times", 0},
                              {"status", 401},
                              {"body", json::object{{"message", "JWT invalid"}}}}});
  EXPECT_TRUE(run(client()->get_organizations()).empty());
}

TEST_F(CloudOpsTest, PicturesAndCredits) {
  auto c = client();
  const std::string personal = seed_personal_account(fake());
  const std::string team = seed_team(fake(), "team");
  // <base>/storage/v1/object/public/account_image/<owner>/<32 hex digits>.<extension>
  const std::string prefix = fake().remote_url() + "/storage/v1/object/public/account_image/";
  // Splits a picture address into its owner and extension, or gives two empty strings when the
  // address does not have the expected form, which then fails the comparison. The file name is
  // random, so it is checked by its shape and not by its value.
  const auto picture = [&](const std::string& url) -> std::pair<std::string, std::string> {
    if (url.rfind(prefix, 0) != 0) return {};
    const std::string rest = url.substr(prefix.size());
    const auto slash = rest.find('/');
    const auto dot = rest.rfind('.');
    // 32 digits lie between the slash and the dot, so the dot must stand 33 places after the
    // slash: with a 36-character owner id the slash is at 36 and the dot at 69. An address without
    // a dot fails the same test, as npos is not that position.
    if (slash == std::string::npos || dot != slash + 33) return {};
    const std::string hex = rest.substr(slash + 1, 32);
    if (hex.find_first_not_of("0123456789abcdef") != std::string::npos) return {};
    return {rest.substr(0, slash), rest.substr(dot + 1)};
  };

  std::string url;
  // The bytes call themselves PNG while the caller says webp. The caller's word counts: webp is
  // expected both as the extension in the address and as the content type of the upload.
  auto reqs =
      during([&] { url = run(c->upload_profile_image("\x89PNG-bytes", "image/webp", "webp")); });
  EXPECT_EQ(picture(url), std::make_pair(personal, std::string("webp"))) << url;
  // The 8 is the length of "/public/". What follows it, the bucket, the owner and the file name,
  // is also the path under which the object is uploaded and deleted.
  const std::string object = url.substr(url.find("/public/") + 8);
  // The order matters. The personal account's id is fetched first because it is a part of the
  // object's path, and the column is written last, so it does not point at a picture before the
  // upload has gone through. The empty fourth value is the Prefer expected of the storage request.
  expect_requests(
      reqs, {{"GET", "/rest/v1/accounts", {{"select", "id"}, {"is_personal_account", "eq.true"}}},
             {"POST", "/storage/v1/object/" + object, {}, ""},
             {"PATCH", "/rest/v1/accounts", {{"is_personal_account", "eq.true"}}}});
  EXPECT_EQ(header_of(reqs[1], "content-type"), "image/webp");
  EXPECT_EQ(row_by_id("accounts", personal).at("picture_url"), url);

  const std::string logo = run(c->upload_org_image(team, "logo", "image/png", "png"));
  EXPECT_EQ(picture(logo), std::make_pair(team, std::string("png"))) << logo;
  EXPECT_EQ(row_by_id("accounts", team).at("picture_url"), logo);

  reqs = during([&] { run(c->delete_profile_image(url)); });
  // The object goes first and the column is cleared afterwards. The deleted address is used once
  // more further down, where repeating the call must not throw.
  expect_requests(reqs, {{"DELETE", "/storage/v1/object/" + object, {}, ""},
                         {"PATCH", "/rest/v1/accounts", {{"is_personal_account", "eq.true"}}}});
  EXPECT_TRUE(row_by_id("accounts", personal).at("picture_url").is_null());
  // An address outside the storage, or one already deleted: only the column is cleared.
  reqs = during([&] { run(c->delete_org_image(team, "https://elsewhere.test/logo.png")); });
  expect_requests(reqs, {{"PATCH", "/rest/v1/accounts", {{"id", "eq." + team}}}});
  EXPECT_TRUE(row_by_id("accounts", team).at("picture_url").is_null());
  EXPECT_NO_THROW(run(c->delete_profile_image(url)));

  // Without a personal account the profile picture has no owner.
  fake().sql("DELETE FROM accounts WHERE is_personal_account");
  // FAIL records the failure and returns from the test, so reaching it means the upload went
  // through without the expected error. The catch takes runtime errors and compares the whole
  // text, which makes the wording a part of the contract.
  try {
    run(c->upload_profile_image("x", "image/png", "png"));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Personal account not found");
  }

  // Credits: the RPC for the active organisation, wrapped in `credits`.
  fake().insert("credits_information",
                json::object{{"org_uuid", team}, {"info", json::object{{"balance", 42}}}});
  // The request body names the organisation, and the client takes it from the active one, so the
  // switch must come before the call.
  run(c->switch_org(team));
  json::value credits;
  reqs = during([&] { credits = run(c->get_credits()); });
  expect_requests(reqs, {{"POST", "/rest/v1/rpc/get_credits_information", {}}});
  EXPECT_EQ(json::serialize(reqs[0].at("json")),
            R"({"p_org_uuid":")" + team + R"(","p_user_id":")" + kUser + R"("})");
  EXPECT_EQ(json::serialize(credits), R"({"credits":{"balance":42}})");
  // A failing RPC falls back to the account service with the account token.
  fake().admin("POST", "account/config", json::object{{"credits", json::object{{"remaining", 7}}}});
  fake().script({json::object{{"path", "/rest/v1/rpc/get_credits_information"},
                              {"status", 500},
                              {"body", json::object{{"message", "boom"}}}}});
  credits = run(c->get_credits());
  // The fallback's answer is passed on as it came. It is not wrapped in `credits` as the RPC's
  // answer is, so a caller has to be ready for both shapes.
  EXPECT_EQ(json::serialize(credits), R"({"remaining":7})");
  const auto fallback = fake().log({{"path", "/api/oauth/credits"}});
  // One request for the two calls of get_credits: while the RPC works, the account service is not
  // asked.
  ASSERT_EQ(fallback.size(), 1u);
  // The first 12 characters are "Bearer " with 7 and "acct_" with 5. The prefix tells the account
  // token from the token sent to the database, without comparing the token itself.
  EXPECT_EQ(header_of(fallback[0], "authorization").substr(0, 12), "Bearer acct_");
}

// ---------------------------------------------------------------------------------------------

TEST_F(CloudOpsTest, WorkerTasksAndRecurringTasks) {
  auto c = client();
  const std::string org = seed_team(fake(), "org");
  json::value created;
  auto reqs = during([&] {
    // Only the organisation, the title and the time are set, so the other values checked below are
    // defaults. A parent that is not set is left out of the body altogether and not sent as null.
    WorkerTaskCreate t;
    t.org = org;
    t.title = "Call back";
    t.scheduled_for = "2030-01-02T03:04:05+00:00";
    created = run(c->create_worker_task(t));
  });
  expect_requests(reqs, {{"POST", "/rest/v1/worker_tasks", {}}});
  // A reference into `reqs`, so it may be read only until `reqs` is assigned again further down.
  const auto& sent = reqs[0].at("json").as_object();
  EXPECT_EQ(sent.at("status"), "pending");
  EXPECT_EQ(sent.at("user_id"), kUser);
  EXPECT_EQ(sent.at("trigger_type"), "manual");
  EXPECT_EQ(sent.at("priority"), "low");
  EXPECT_EQ(sent.at("context"), "");
  EXPECT_FALSE(sent.contains("parent_task_id"));
  const std::string task = str(created.at(0).at("id"));
  WorkerTaskCreate child;
  child.org = org;
  child.title = "Child";
  child.parent_task_id = task;
  child.trigger_type = "recurring";
  run(c->create_worker_task(child));

  json::array rows;
  reqs = during([&] { rows = run(c->list_worker_tasks(org, std::string("pending"), 5)); });
  expect_requests(reqs, {{"GET",
                          "/rest/v1/worker_tasks",
                          {{"org_uuid", "eq." + org},
                           {"status", "eq.pending"},
                           {"order", "created_at.desc"},
                           {"limit", "5"}}}});
  ASSERT_EQ(rows.size(), 2u);
  // The list runs from the newest to the oldest, so the child, created second, comes before its
  // parent. Both are pending by default and therefore pass the status filter.
  EXPECT_EQ(rows[0].at("title"), "Child");
  EXPECT_EQ(run(c->get_worker_task(task))->at("title"), "Call back");
  EXPECT_FALSE(run(c->get_worker_task(kOther)).has_value());
  EXPECT_EQ(run(c->update_worker_task(task, {{"status", "done"}})).at(0).at("status"), "done");
  const auto history = run(c->get_recurring_task_history("any-event", 20));
  // Of the two tasks, only the child was created with the trigger type "recurring"; the other kept
  // the default "manual" and stays out of the history.
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].at("title"), "Child");
  EXPECT_EQ(run(c->delete_worker_task(task)).size(), 1u);

  // Recurring tasks: an event and its link, whose text carries the priority and recurrence.
  RecurringTaskCreate r;
  r.org = org;
  r.user_id = kUser;
  r.title = "Weekly report";
  r.description = "Send it";
  r.recurrence_rule = "weekly";
  r.recurrence_interval = "15 minutes";
  r.start_time = "2020-01-06T09:00:00+00:00";
  r.priority = "high";
  r.recurrence_text = "every Monday";
  json::object event;
  reqs = during([&] { event = run(c->create_recurring_task(r)); });
  // The event has to exist before the link, since the link refers to it by its id.
  expect_requests(reqs, {{"POST", "/rest/v1/app_calendar_events", {}},
                         {"POST", "/rest/v1/app_calendar_event_links", {}}});
  // Priority and recurrence text share one field, joined by a bar. An empty text leaves the bar in
  // place, as with "low|" below, so the two parts can still be told apart.
  EXPECT_EQ(event.at("_link_meta"), "high|every Monday");
  // A new event has not run yet, so its next occurrence is its start. The end is set to the same
  // moment.
  EXPECT_EQ(reqs[0].at("json").at("next_occurrence"), r.start_time);
  EXPECT_EQ(reqs[0].at("json").at("end_time"), r.start_time);
  EXPECT_EQ(reqs[1].at("json").at("provider"), "halvo");
  const std::string event_id = str(event.at("id"));
  r.title = "Later";
  // A start far in the future keeps this second event out of the due ones, while the first, which
  // began in 2020, is due. Both appear in the plain list.
  r.start_time = "2999-01-01T00:00:00+00:00";
  r.priority = "low";
  r.recurrence_text = "";
  const std::string later = str(run(c->create_recurring_task(r)).at("id"));

  reqs = during([&] { rows = run(c->list_recurring_tasks(org)); });
  // One request reads the links and then one more reads the event of each link: two links make 1 +
  // 2 = 3. The slice below compares the first two; the third is the same request for the later
  // event.
  ASSERT_EQ(reqs.size(), 3u);
  expect_requests(json::array(reqs.begin(), reqs.begin() + 2),
                  {{"GET", "/rest/v1/app_calendar_event_links", {{"provider", "eq.halvo"}}},
                   {"GET",
                    "/rest/v1/app_calendar_events",
                    {{"id", "eq." + event_id}, {"recurrence_rule", "not.is.null"}}}});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].at("_link_meta"), "low|");
  rows = run(c->get_due_recurring_tasks());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("id"), event_id);
  EXPECT_EQ(run(c->get_recurring_task(event_id))->at("_link_meta"), "high|every Monday");
  EXPECT_FALSE(run(c->get_recurring_task(kOther)).has_value());
  EXPECT_EQ(run(c->update_recurring_task(later, {{"summary", "Renamed"}})).at(0).at("summary"),
            "Renamed");
  reqs = during([&] { run(c->delete_recurring_task(event_id)); });
  // The links go before the event, the reverse of the order of creation, so at no point does a
  // link refer to an event that no longer exists.
  expect_requests(reqs, {{"DELETE",
                          "/rest/v1/app_calendar_event_links",
                          {{"event_id", "eq." + event_id}, {"provider", "eq.halvo"}}},
                         {"DELETE", "/rest/v1/app_calendar_events", {{"id", "eq." + event_id}}}});
  EXPECT_EQ(run(c->list_recurring_tasks(org)).size(), 1u);
  // Sent as "15 minutes" and read back as "00:15:00": the column is an interval, and the database
  // returns it in its own notation. A caller must not compare the text it reads with the text it
  // wrote.
  EXPECT_EQ(run(c->get_recurring_task(later))->at("recurrence_interval"), "00:15:00");
  // A link the database refuses takes its event back: nothing is left that no list shows.
  const auto events_before = fake().rows("app_calendar_events").size();
  // The rule matches only the POST of the link, so the event is inserted normally and the request
  // that removes it again is not held up. The error still reaches the caller, and the count of
  // events is the same as before.
  fake().script({json::object{{"method", "POST"},
                              {"path", "/rest/v1/app_calendar_event_links"},
                              {"status", 409},
                              {"body", json::object{{"message", "refused"}}}}});
  EXPECT_THROW(run(c->create_recurring_task(r)), CloudRequestError);
  EXPECT_EQ(fake().rows("app_calendar_events").size(), events_before);
  // The interval column takes interval texts and refuses others.
  r.recurrence_interval = "blah";
  EXPECT_THROW(run(c->create_recurring_task(r)), CloudRequestError);
  // No link at all: no event request.
  fake().sql("DELETE FROM app_calendar_event_links");
  reqs = during([&] { EXPECT_TRUE(run(c->list_recurring_tasks(org)).empty()); });
  // The single request is the one for the links; with no ids in its answer there is nothing more
  // to ask for.
  EXPECT_EQ(reqs.size(), 1u);
}

TEST_F(CloudOpsTest, TeamChatConversationsAndMemory) {
  auto c = client();
  const std::string org = seed_team(fake(), "org");
  const std::string channel =
      str(fake()
              .insert("app_ping_channels", json::object{{"org_uuid", org}, {"name", "general"}})
              .at(0)
              .at("id"));
  json::array messages;
  // The dates run from 2024-01-01 for m0 to 2024-01-03 for m2, which fixes the order the cases
  // below rely on. The message added after the loop is marked as deleted and must not turn up in
  // any of them.
  for (int i = 0; i < 3; ++i) {
    messages.push_back(
        json::object{{"channel_id", channel},
                     {"user_id", kUser},
                     {"content", "m" + std::to_string(i)},
                     {"created_at", "2024-01-0" + std::to_string(i + 1) + "T00:00:00Z"}});
  }
  messages.push_back(json::object{
      {"channel_id", channel}, {"user_id", kUser}, {"content", "gone"}, {"is_deleted", true}});
  fake().insert("app_ping", messages);
  EXPECT_EQ(run(c->ping_list_channels(org)).at(0).at("name"), "general");

  struct LimitCase {
    int asked;
    std::string sent;
  };
  // The limit is held between 1 and 100: 0 is raised to 1, 500 is lowered to 100, and 2 goes
  // through unchanged.
  for (const auto& l : {LimitCase{0, "1"}, LimitCase{500, "100"}, LimitCase{2, "2"}}) {
    SCOPED_TRACE(l.asked);
    json::array got;
    const auto reqs = during([&] { got = run(c->ping_get_messages(channel, l.asked)); });
    expect_requests(reqs, {{"GET",
                            "/rest/v1/app_ping",
                            {{"channel_id", "eq." + channel},
                             {"is_deleted", "eq.false"},
                             {"parent_id", "is.null"},
                             {"order", "created_at.desc"},
                             {"limit", l.sent}}}});
    // The newest, oldest first.
    std::vector<std::string> contents;
    for (const auto& m : got) contents.emplace_back(m.at("content").as_string());
    // The request sorts downwards so that the limit keeps the newest: for 2 the database gives m2
    // and m1, and the client turns them round to m1, m2. Sorting upwards in the request would have
    // kept m0 and m1 instead.
    if (l.asked == 2) {
      EXPECT_EQ(contents, (std::vector<std::string>{"m1", "m2"}));
    } else if (l.asked == 500) {
      EXPECT_EQ(contents, (std::vector<std::string>{"m0", "m1", "m2"}));
    }
  }
  const auto sent =
      run(c->ping_send_message(channel, "reply", str(fake().rows("app_ping")[0].at("id"))));
  // What this client posts is marked as an AI response without the caller asking for it. The third
  // argument made the message a reply, so it is found in the thread of its parent.
  EXPECT_EQ(sent.at(0).at("is_ai_response"), true);
  EXPECT_EQ(run(c->ping_get_thread(str(sent.at(0).at("parent_id")))).size(), 1u);

  // Conversations: never the consciousness conversation, only activated ones.
  run(c->chat_upsert_conversation(org, {{"id", "consciousness"}, {"vexo_activated", true}}));
  run(c->chat_upsert_conversation(org,
                                  {{"id", "a"}, {"title", "First"}, {"vexo_activated", true}}));
  // "yes" is text and not the boolean true, so this conversation does not count as activated and
  // must be absent from the list below.
  run(c->chat_upsert_conversation(org,
                                  {{"id", "b"}, {"title", "Hidden"}, {"vexo_activated", "yes"}}));
  auto reqs = during([&] {
    run(c->chat_upsert_conversation(org, {{"id", "a"}, {"messages", json::array{"hi"}}}));
  });
  expect_requests(reqs, {{"POST",
                          "/rest/v1/app_chat",
                          {{"on_conflict", "id"}},
                          "return=representation,resolution=merge-duplicates"}});
  const auto& body = reqs[0].at("json").as_object();
  // Keys the caller did not pass must stay out of the body. The request merges into the existing
  // row, so a title sent as null or empty would overwrite "First"; left out, it survives, as the
  // list below shows.
  EXPECT_FALSE(body.contains("title"));
  EXPECT_FALSE(body.contains("vexo_activated"));
  EXPECT_TRUE(body.contains("updated_at"));
  json::array conversations;
  reqs = during([&] { conversations = run(c->chat_list_conversations(org)); });
  EXPECT_EQ(query_of(reqs[0], "id"), R"(not.in.("consciousness"))");
  // Three rows are stored: "consciousness" is shut out by its id, although it is activated, and
  // "b" by its activation, which leaves "a".
  ASSERT_EQ(conversations.size(), 1u);
  EXPECT_EQ(conversations[0].at("title"), "First");
  EXPECT_EQ(json::serialize(run(c->chat_get_conversation("a"))->at("messages")), R"(["hi"])");
  // The id is what the upsert recognises an existing row by, so a conversation without one is
  // refused.
  EXPECT_THROW(run(c->chat_upsert_conversation(org, {{"title", "no id"}})), std::invalid_argument);
  EXPECT_EQ(run(c->chat_delete_conversation("b")).size(), 1u);
  // One row, not two: "b" has just been deleted, and the consciousness conversation is spared even
  // when all are deleted, as the next line confirms.
  EXPECT_EQ(run(c->chat_delete_all_conversations(org)).size(), 1u);
  EXPECT_TRUE(run(c->chat_get_conversation("consciousness")).has_value());

  // Worker memory of the active organisation and the user.
  run(c->switch_org(org));
  reqs = during([&] { run(c->memory_upsert("tone", "formal")); });
  expect_requests(reqs, {{"POST",
                          "/rest/v1/worker_memory",
                          {{"on_conflict", "user_id,org_uuid,key"}},
                          "return=representation,resolution=merge-duplicates"}});
  run(c->memory_upsert("tone", "casual"));
  run(c->memory_upsert("city", "Lyon", "facts"));
  // Three upserts but two rows: the second "tone" has the same user, organisation and key as the
  // first and so replaces its value, while "city" is new.
  EXPECT_EQ(run(c->memory_list_all()).size(), 2u);
  reqs = during([&] { EXPECT_EQ(run(c->memory_list_by_category("facts")).size(), 1u); });
  EXPECT_EQ(query_of(reqs[0], "org_uuid"), "eq." + org);
  EXPECT_EQ(query_of(reqs[0], "user_id"), std::string("eq.") + kUser);
  const auto tone = run(c->memory_get("tone"));
  ASSERT_TRUE(tone);
  EXPECT_EQ(tone->at("value"), "casual");
  const std::string tone_id = str(tone->at("id"));
  EXPECT_EQ(run(c->memory_update_by_id(tone_id, "dry", std::nullopt, std::string("style")))
                .at(0)
                .at("category"),
            "style");
  // The answer is a general JSON value and not an array, because without a user the same kind of
  // call gives an empty object, as is checked further down. Code that reads it must allow for
  // both.
  EXPECT_EQ(run(c->memory_delete_by_id(tone_id)).as_array().size(), 1u);
  EXPECT_EQ(run(c->memory_delete("city")).as_array().size(), 1u);

  // Without an organisation and a user: nothing read, writes refused.
  get_halvo_auth_client().clear_tokens();
  reqs = during([&] {
    EXPECT_TRUE(run(c->memory_list()).empty());
    EXPECT_EQ(json::serialize(run(c->memory_delete("x"))), "{}");
  });
  EXPECT_TRUE(reqs.empty());
  for (auto op : {0, 1}) {
    try {
      if (op == 0) run(c->memory_upsert("k", "v"));
      if (op == 1) run(c->memory_update_by_id("id", "v"));
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), op == 0 ? "No org_id/user_id available for memory upsert"
                                     : "No org_id/user_id available for memory update");
    }
  }
}

// ---------------------------------------------------------------------------------------------

TEST_F(CloudOpsTest, DocumentsContactsAndSettings) {
  auto c = client();
  const std::string org = seed_team(fake(), "org");
  const std::string other_org = seed_team(fake(), "other");
  json::array files;
  // The first two files belong to `org` and the third to `other_org`. Only the second, "Report 1
  // (draft), v2", contains the word searched for below, and its parentheses and comma are
  // characters with a meaning in filter syntax.
  for (int i = 0; i < 3; ++i) {
    files.push_back(
        json::object{{"org_uuid", i < 2 ? org : other_org},
                     {"title", "Report " + std::to_string(i) + (i == 1 ? " (draft), v2" : "")}});
  }
  const auto file_rows = fake().insert("app_docs2_files", files);
  const std::string file0 = str(file_rows[0].at("id"));
  // The two embeddings stand at right angles, so a query vector can be close to one page and far
  // from the other.
  fake().insert("app_docs2_pages", json::array{json::object{{"file_id", file0},
                                                            {"page_num", 1},
                                                            {"content", "one"},
                                                            {"embedding", json::array{1.0, 0.0}}},
                                               json::object{{"file_id", file0},
                                                            {"page_num", 2},
                                                            {"content", "two"},
                                                            {"embedding", json::array{0.0, 1.0}}}});

  json::object listed;
  auto reqs = during([&] { listed = run(c->docs_list_files(org, 0, -5, std::string("draft"))); });
  // Values out of range are corrected and not refused: a limit of 0 becomes 1 and an offset of -5
  // becomes 0. The Prefer value asks the database for the exact total, which a page of one row
  // could not tell.
  expect_requests(
      reqs,
      {{"GET",
        "/rest/v1/app_docs2_files",
        {{"org_uuid", "eq." + org}, {"limit", "1"}, {"offset", "0"}, {"title", "ilike.*draft*"}},
        "count=exact"}});
  EXPECT_EQ(listed.at("total_count"), 1);
  EXPECT_EQ(listed.at("files").as_array().size(), 1u);
  // The total is the part after the slash of the content range. A star there means that the
  // database does not know it, and both that and an absent header must give null, not 0, which
  // would claim an empty table.
  struct RangeCase {
    const char* header;
    json::value total;
  };
  for (const auto& rc :
       {RangeCase{"0-19/57", 57}, RangeCase{"0-19/*", nullptr}, RangeCase{"", nullptr}}) {
    SCOPED_TRACE(rc.header);
    json::object rule{
        {"path", "/rest/v1/app_docs2_files"}, {"status", 200}, {"body", json::array{}}};
    if (*rc.header) rule["headers"] = json::object{{"content-range", rc.header}};
    fake().script({rule});
    EXPECT_EQ(run(c->docs_list_files(org)).at("total_count"), rc.total);
  }

  json::array found;
  reqs = during([&] { found = run(c->docs_search_files_multi({org, other_org}, "report")); });
  // Both organisations are asked for in one request, each id in quotes. The lower-case "report"
  // finds all three titles, and the rows carry `org_uuid` so that the caller can tell whose file
  // each one is.
  EXPECT_EQ(query_of(reqs[0], "org_uuid"), "in.(\"" + org + "\",\"" + other_org + "\")");
  EXPECT_EQ(found.size(), 3u);
  EXPECT_TRUE(found[0].as_object().contains("org_uuid"));
  reqs = during([&] {
    EXPECT_TRUE(run(c->docs_search_files_multi({}, "report")).empty());
    EXPECT_TRUE(run(c->docs_search_files_multi({org}, "")).empty());
  });
  EXPECT_TRUE(reqs.empty());
  // Any failure reads as nothing found.
  EXPECT_TRUE(run(c->docs_search_files_multi({"not-a-uuid),x"}, "report")).empty());

  EXPECT_EQ(run(c->docs_get_file(file0)).at(0).at("title"), "Report 0");
  EXPECT_EQ(run(c->docs_get_content(file0)).size(), 2u);
  EXPECT_EQ(run(c->docs_get_content(file0, 2)).at(0).at("content"), "two");
  EXPECT_EQ(run(c->docs_list_file_ids(org)).size(), 2u);
  const auto chunks = run(c->docs_vector_search({1.0, 0.1}, {file0}, 0.5, 5));
  // The query lies almost along the first page: its product with page one is 1.0 and with page two
  // 0.1, and scaling to unit length hardly changes that. With a threshold of 0.5 one page remains.
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].at("content"), "one");
  EXPECT_TRUE(run(c->docs_vector_search({1.0, 0.0}, {})).empty());

  const auto uploaded = run(c->docs_upload_file(org, "notes.md", "# hi", "text/markdown"));
  EXPECT_EQ(uploaded.at("filename"), "notes.md");
  const auto uploads = fake().admin("GET", "docs/state").at("uploads").as_array();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(json::serialize(uploads[0].at("fields")),
            R"({"org_uuid":")" + org + R"(","language":"en","origin":"docs"})");
  const auto upload_log = fake().log({{"path", "/api/v1/files/upload"}});
  // Uploads go to a service outside the database but carry the same token as the database
  // requests, unlike the credits fallback, which uses the account token.
  EXPECT_EQ(header_of(upload_log.at(0), "authorization"),
            "Bearer " + get_halvo_auth_client().supabase_token());

  const auto collection = run(c->docs_create_collection(org, "Set", std::nullopt));
  const std::string coll = str(collection.at("id"));
  EXPECT_EQ(run(c->docs_add_to_collection(coll, {file0, str(file_rows[1].at("id"))})).size(), 2u);
  const auto members = run(c->docs_get_collection_files(coll));
  ASSERT_EQ(members.size(), 2u);
  // Each member row brings its file along as a nested object under the name of the files table, so
  // no second request is needed to show the titles.
  EXPECT_TRUE(members[0].at("app_docs2_files").is_object());
  EXPECT_EQ(run(c->docs_list_collections(org)).size(), 1u);
  EXPECT_EQ(run(c->docs_remove_from_collection(coll, file0)).size(), 1u);
  // The second file is still in the collection at this point. A collection need not be emptied
  // first, and the count is that of collections deleted, not of members.
  EXPECT_EQ(run(c->docs_delete_collection(coll)).size(), 1u);
  EXPECT_EQ(run(c->docs_delete_file(file0)).size(), 1u);

  // Contacts: pages of 100 until a short or empty page.
  json::array contacts;
  // Exactly 100 contacts fill one page. A full page does not show whether more follow, so a second
  // request with offset 100 is needed, and its empty answer ends the loop.
  for (int i = 0; i < 100; ++i) {
    contacts.push_back(json::object{
        {"user_id", kUser}, {"name", "C" + std::to_string(i)}, {"contact_type", "lead"}});
  }
  fake().insert("app_mail_contact", contacts);
  reqs =
      during([&] { EXPECT_EQ(run(c->contacts_list_all(org, std::string("lead"))).size(), 100u); });
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(query_of(reqs[1], "offset"), "100");
  EXPECT_EQ(query_of(reqs[1], "contact_type"), "eq.lead");
  // Criteria with nothing set match no one here. Sent as they are, they would put no condition on
  // the search, so the client answers without a request.
  reqs = during([&] { EXPECT_TRUE(run(c->contacts_search(org, ContactCriteria{})).empty()); });
  EXPECT_TRUE(reqs.empty());
  ContactCriteria crit;
  crit.phone = "+33";
  crit.name = "C1";
  reqs = during([&] { run(c->contacts_search(org, crit, 99)); });
  // The name is looked for in three columns and the phone in one, and a hit in any of the four is
  // enough. The patterns are quoted so that characters such as the plus sign or a comma stay part
  // of the value.
  EXPECT_EQ(
      query_of(reqs[0], "or"),
      R"((name.ilike."*C1*",first_name.ilike."*C1*",last_name.ilike."*C1*",phone.ilike."*+33*"))");
  // 50 is the most a search asks for, so the 99 passed in is cut down.
  EXPECT_EQ(query_of(reqs[0], "limit"), "50");
  EXPECT_EQ(query_of(reqs[0], "order"), "name.asc");

  // The caller's map cannot set the owner, the organisation or the id.
  const auto made = run(c->contacts_create(org, {{"name", "New"},
                                                 {"user_id", kOther},
                                                 {"org_uuid", other_org},
                                                 {"id", "77777777-7777-4777-8777-777777777777"},
                                                 {"phone", "+331"}}));
  // A reference into `made`, which is kept in a local for as long as the row is read.
  const auto& contact = made.at(0).as_object();
  EXPECT_EQ(contact.at("user_id"), kUser);
  EXPECT_EQ(contact.at("org_uuid"), org);
  EXPECT_NE(contact.at("id"), "77777777-7777-4777-8777-777777777777");
  EXPECT_EQ(contact.at("phone"), "+331");
  const std::string contact_id = str(contact.at("id"));
  EXPECT_EQ(run(c->contacts_get(contact_id)).at(0).at("name"), "New");
  EXPECT_EQ(run(c->contacts_update(contact_id, {{"name", "Newer"}})).at(0).at("name"), "Newer");
  EXPECT_EQ(run(c->contacts_delete(contact_id)).size(), 1u);

  // Notifications, account memory, offered integrations, credentials, worker settings.
  const auto note = run(c->create_notification(org, "Done", "All good"));
  // Only the three values the client fills in by itself are compared; the stored row has others,
  // such as its id, that the test cannot foresee.
  EXPECT_EQ(json::serialize(json::object{{"type", note.at(0).at("type")},
                                         {"app", note.at(0).at("app")},
                                         {"in_app", note.at(0).at("in_app")}}),
            R"({"type":"info","app":"vexo","in_app":true})");
  EXPECT_EQ(json::serialize(run(c->get_account_memory())), "{}");
  run(c->update_account_memory({{"profile", json::object{{"bio", "x"}}}}));
  run(c->update_account_memory({{"profile", json::object{{"bio", "y"}}}}));
  // The second update found memory already stored and replaced the value: "y" stands where "x"
  // was. Before the first one, the same read gave an empty object and not an error.
  EXPECT_EQ(json::serialize(run(c->get_account_memory())), R"({"profile":{"bio":"y"}})");
  fake().insert("app_chat_generic_tools",
                json::array{json::object{{"name", "slack"}}, json::object{{"name", "asana"}},
                            json::object{{"name", "off"}, {"active", false}}});
  const auto tools = run(c->get_generic_tools());
  // The inactive tool is filtered out, and the rest come sorted by name: "asana" is first although
  // "slack" was inserted before it.
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].at("name"), "asana");

  run(c->switch_org(org));
  // Credentials are stored per user and organisation, so the row has to carry both ids, and its
  // organisation must be the active one for the read below to find it.
  fake().insert("accounts_org_settings",
                json::object{{"user_id", kUser},
                             {"org_id", org},
                             {"integration_credentials",
                              json::object{{"slack", json::object{{"active", true}}}}}});
  EXPECT_EQ(json::serialize(run(c->get_integration_credentials())), R"({"slack":{"active":true}})");
  reqs = during([&] { run(c->ensure_worker_settings()); });
  // The settings are looked up first and inserted only if there are none. The user is entered both
  // as the worker and as the manager. The second call below finds the row and stops after its one
  // read.
  expect_requests(
      reqs, {{"GET", "/rest/v1/workers_settings", {{"worker_id", std::string("eq.") + kUser}}},
             {"POST", "/rest/v1/workers_settings", {}}});
  EXPECT_EQ(json::serialize(reqs[1].at("json")), R"({"worker_id":")" + std::string(kUser) +
                                                     R"(","manager_id":")" + kUser +
                                                     R"(","org_id":")" + org + R"("})");
  reqs = during([&] { run(c->ensure_worker_settings()); });
  EXPECT_EQ(reqs.size(), 1u);

  // Without a user or an active organisation: {} without reading the credentials table.
  get_halvo_auth_client().clear_tokens();
  // The shared client is dropped so that `client()` below does not hand back the one used so far,
  // which had an organisation and a user.
  drop_cloud_db_client();
  reqs = during(
      [&] { EXPECT_EQ(json::serialize(run(client()->get_integration_credentials())), "{}"); });
  EXPECT_TRUE(reqs.empty());
}

TEST_F(CloudOpsTest, LearnedSkills) {
  auto c = client();
  const std::string org = seed_team(fake(), "org");
  run(c->switch_org(org));
  auto skill = [](const char* id, const char* title, const char* problem) {
    return json::object{
        {"skill_id", id}, {"title", title}, {"problem", problem}, {"solution", "s"}};
  };
  json::value made;
  auto reqs = during(
      [&] { made = run(c->skills_create(skill("deploy-vercel", "Deploy", "vercel fails"))); });
  expect_requests(reqs, {{"POST", "/rest/v1/vexo_skills", {}}});
  // The caller gave four keys; the owner, the organisation and the defaults for tags, category and
  // icon are added. The comparison is by text, so the order of the keys counts as well.
  EXPECT_EQ(
      json::serialize(reqs[0].at("json")),
      R"({"user_id":")" + std::string(kUser) + R"(","org_uuid":")" + org +
          R"(","skill_id":"deploy-vercel","title":"Deploy","problem":"vercel fails","solution":"s","tags":[],"category":"other","icon":null})");
  run(c->skills_create(skill("deploy-any", "Deploy anything", "it breaks")));
  auto other = skill("letters", "Letters", "write");
  // The word "vercel" occurs in this skill only as the name of a tag, and the tag is an object,
  // not a plain string. The search below must therefore look inside tags of this form.
  other["tags"] = json::array{json::object{{"name", "vercel"}}};
  run(c->skills_create(other));
  EXPECT_THROW(run(c->skills_create({{"skill_id", "x"}})), std::invalid_argument);

  EXPECT_EQ(run(c->skills_list()).size(), 3u);
  // Two uses give "letters" the lead over "deploy-any", which has none; the ranking below depends
  // on it.
  run(c->skills_increment_usage("letters"));
  run(c->skills_increment_usage("letters"));
  EXPECT_EQ(run(c->skills_get("letters"))->at("times_used"), 2);
  // Both words first; between one hit each the more used.
  std::vector<std::string> ranked;
  for (const auto& s : run(c->skills_search("deploy vercel")))
    ranked.emplace_back(s.at("skill_id").as_string());
  // "deploy-vercel" has both words and leads in spite of never having been used. "letters" matches
  // "vercel" by its tag and "deploy-any" matches "deploy", one hit each, so the 2 uses against 0
  // decide between them.
  EXPECT_EQ(ranked, (std::vector<std::string>{"deploy-vercel", "letters", "deploy-any"}));

  reqs = during([&] {
    run(c->skills_update("deploy-any",
                         {{"title", "Deploy all"}, {"skill_id", "hijack"}, {"user_id", kOther}}));
  });
  // The row is found by the id given as the argument. The one inside the map is dropped, so an
  // update cannot rename a skill or give it to another user.
  EXPECT_EQ(query_of(reqs[0], "skill_id"), "eq.deploy-any");
  const auto& patch = reqs[0].at("json").as_object();
  EXPECT_FALSE(patch.contains("skill_id"));
  EXPECT_FALSE(patch.contains("user_id"));
  EXPECT_TRUE(patch.contains("updated_at"));

  fake().sql("UPDATE vexo_skills SET public = true WHERE skill_id <> 'letters'");
  // The text is matched without regard to case: "ALL" finds the title "Deploy all", set by the
  // update above, and nothing in the other public skill. Without that update this would find no
  // skill.
  EXPECT_EQ(run(c->skills_list_public(std::string("ALL"))).size(), 1u);
  EXPECT_EQ(run(c->skills_list_public()).size(), 2u);
  EXPECT_EQ(run(c->skills_list_public(std::nullopt, std::string("none"))).size(), 0u);
  EXPECT_EQ(run(c->skills_delete("letters")).size(), 1u);
  EXPECT_FALSE(run(c->skills_get("letters")).has_value());
  run(c->skills_increment_usage("letters"));  // not found: nothing happens

  // Error statuses: reads give nothing, a missing table is named.
  fake().script({json::object{{"path", "/rest/v1/vexo_skills"},
                              {"times", 0},
                              {"status", 404},
                              {"body", json::object{{"message", "relation does not exist"}}}}});
  // The one rule above answers all four calls that follow, because `times` 0 keeps it in force.
  // The reads take the 404 as nothing found; the write must report it, and does so with a text
  // that names the table.
  EXPECT_TRUE(run(c->skills_list()).empty());
  EXPECT_TRUE(run(c->skills_list_public()).empty());
  EXPECT_FALSE(run(c->skills_get("deploy-any")).has_value());
  try {
    run(c->skills_create(skill("a", "b", "c")));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "vexo_skills table not found in Supabase. Run the migration to create it.");
  }

  // Without a user: reads give nothing, writes fail with their texts.
  get_halvo_auth_client().clear_tokens();
  EXPECT_TRUE(run(c->skills_list()).empty());
  struct WriteCase {
    // The writes are wrapped in coroutines without a result, so that operations with different
    // answers fit one type. What they return does not matter, as each is expected to throw.
    std::function<net::awaitable<void>()> op;
    const char* text;
  };
  // The array has to outlive the runs. A coroutine made from a lambda does not copy the captures
  // into its own frame but reads them from the lambda object, so a temporary lambda would be gone
  // while its coroutine was still using them.
  const WriteCase writes[] = {
      {[&]() -> net::awaitable<void> { co_await c->skills_create(skill("a", "b", "c")); },
       "Cannot save skill: no user_id available."},
      {[&]() -> net::awaitable<void> { co_await c->skills_update("a", {}); },
       "Cannot update skill: no user_id available."},
      {[&]() -> net::awaitable<void> { co_await c->skills_delete("a"); },
       "Cannot delete skill: no user_id available."},
  };
  for (const auto& w : writes) {
    try {
      run(w.op());
      // ADD_FAILURE lets the loop go on, so one write that does not throw does not hide the result
      // of the others; FAIL would leave the test at once.
      ADD_FAILURE() << "no error for " << w.text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), w.text);
    }
  }
}

}  // namespace
}  // namespace vexo::llm
