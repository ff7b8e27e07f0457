// The notes and folders routes against the fake cloud: titles, folder filters, partial
// changes, the organisation's scope and the answers signed out.
#include <gtest/gtest.h>

#include <string>

#include "net/app.h"
#include "testing/fake_cloud_driver.h"
#include "vexo/routers/cloud_call.h"
#include "vexo/routers/routers.h"

namespace vexo::routers {
namespace {

using namespace llm::fake_cloud;
namespace nc = cloud_call;

// Sends requests through an app that holds just the notes routes, which in turn talk to the fake
// cloud. Tests can so compare what the routes answer with the rows that were really stored.
// GoogleTest builds a new fixture, and with it a new app, for each test.
class NotesRoutesTest : public TeamCloudTest {
 protected:
  // An override replaces the base version, so the base set-up has to be called explicitly.
  void SetUp() override {
    TeamCloudTest::SetUp();
    app_.include(notes_router());
  }
  // The id of a new note.
  std::string create(const std::string& body) {
    // ASSERT macros need a function returning void, so the helpers use EXPECT, which records a
    // failure and carries on.
    const auto r = nc::call(app_, "POST", "/api/notes/create", body);
    EXPECT_EQ(r.status, 200) << r.detail();
    return std::string(r.body.at("id").as_string());
  }
  // The listed titles joined by commas in the order of the answer, so one comparison such as
  // "Plan,Untitled" checks both which notes were selected and how they were sorted.
  std::string titles(const std::string& query) {
    std::string out;
    const auto r = nc::call(app_, "GET", "/api/notes/list" + query);
    EXPECT_EQ(r.status, 200) << r.detail();
    for (const auto& n : r.body.at("items").as_array()) {
      out += (out.empty() ? "" : ",") + std::string(n.at("title").as_string());
    }
    return out;
  }
  net::App app_;
};

TEST_F(NotesRoutesTest, NotesInAndOutOfFolders) {
  auto r = nc::call(app_, "POST", "/api/notes/create", "{}");
  ASSERT_EQ(r.status, 200) << r.detail();
  EXPECT_EQ(r.body.at("title"), std::string("Untitled"));
  const std::string untitled(r.body.at("id").as_string());
  // A UUID as text has 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(untitled.size(), 36u);
  EXPECT_EQ(nc::call(app_, "POST", "/api/notes/create", R"({"title":"   "})").body.at("title"),
            std::string("Untitled"));

  r = nc::call(app_, "POST", "/api/notes/folders", R"({"name":"  Work "})");
  ASSERT_EQ(r.status, 200) << r.detail();
  EXPECT_EQ(r.body.at("name"), std::string("Work"));
  const std::string folder(r.body.at("id").as_string());
  // Inside the raw string \n stays a JSON escape of two characters, which the parser turns into
  // the real line feed expected below.
  const std::string plan =
      create(R"({"title":"  Plan  ","body":"- a\n- b","folder_id":")" + folder + R"("})");
  const auto row = nc::call(app_, "GET", "/api/notes/" + plan).body.as_object();
  EXPECT_EQ(row.at("title"), std::string("Plan"));
  EXPECT_EQ(row.at("body"), std::string("- a\n- b"));
  EXPECT_EQ(row.at("folder_id"), folder);
  // Exactly the six selected columns; a seventh would mean that a stored field such as org_uuid
  // had reached the client.
  EXPECT_EQ(row.size(), 6u);
  const auto stored = fake().rows("app_note");
  // The two untitled notes and the plan.
  ASSERT_EQ(stored.size(), 3u);
  for (const auto& n : stored) {
    if (n.at("id") != untitled) continue;
    // Read from the store and not through a route, since the answers leave out the owner and the
    // organisation.
    EXPECT_EQ(n.at("body"), std::string(""));
    EXPECT_TRUE(n.at("folder_id").is_null());
    EXPECT_EQ(n.at("user_id"), std::string(kUser));
    EXPECT_EQ(n.at("org_uuid"), org_);
  }

  // The plan was created last and therefore leads the list.
  EXPECT_EQ(titles(""), "Plan,Untitled,Untitled");
  EXPECT_EQ(titles("?folder_id=null"), "Untitled,Untitled");
  EXPECT_EQ(titles("?folder_id=" + folder), "Plan");
  EXPECT_EQ(titles("?limit=1"), "Plan");

  // A change touches what it names; null takes the note out of its folder.
  r = nc::call(app_, "PATCH", "/api/notes/" + plan, "{}");
  // An empty object passes the type check, as no field is required, and is refused by the route
  // itself.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "no fields to update");
  r = nc::call(app_, "PATCH", "/api/notes/" + plan, R"({"folder_id":null})");
  ASSERT_EQ(r.status, 200) << r.detail();
  EXPECT_TRUE(r.body.at("folder_id").is_null());
  EXPECT_EQ(r.body.at("title"), std::string("Plan"));
  EXPECT_EQ(r.body.at("body"), std::string("- a\n- b"));
  EXPECT_EQ(titles(""), "Plan,Untitled,Untitled");  // the changed note comes first
  // Renaming updates the older note, which moves it from behind the plan to the front.
  EXPECT_EQ(nc::call(app_, "PATCH", "/api/notes/" + untitled, R"({"title":"Renamed"})")
                .body.at("title"),
            std::string("Renamed"));
  EXPECT_EQ(titles(""), "Renamed,Plan,Untitled");

  r = nc::call(app_, "PATCH", "/api/notes/folders/" + folder, R"({"name":" "})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "name required");
  r = nc::call(app_, "PATCH", "/api/notes/folders/" + folder, R"({"name":"Archive"})");
  ASSERT_EQ(r.status, 200) << r.detail();
  EXPECT_EQ(r.body.at("name"), std::string("Archive"));
  EXPECT_EQ(nc::call(app_, "PATCH", "/api/notes/folders/nope", R"({"name":"x"})").status, 404);
  nc::call(app_, "POST", "/api/notes/folders", R"({"name":"Admin"})");
  // Admin was created after the other folder but comes first, because folders are sorted by name
  // and not by age.
  const auto folders = nc::call(app_, "GET", "/api/notes/folders").body.at("items").as_array();
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_EQ(folders[0].at("name"), std::string("Admin"));
  // The columns id, name, created_at and updated_at.
  EXPECT_EQ(folders[0].as_object().size(), 4u);

  EXPECT_EQ(json::serialize(nc::call(app_, "DELETE", "/api/notes/folders/" + folder).body),
            R"({"ok":true})");
  EXPECT_EQ(json::serialize(nc::call(app_, "DELETE", "/api/notes/" + plan).body), R"({"ok":true})");
  // The second deletion finds no row and still answers ok; only the read that follows shows that
  // the note is gone.
  EXPECT_EQ(json::serialize(nc::call(app_, "DELETE", "/api/notes/" + plan).body), R"({"ok":true})");
  r = nc::call(app_, "GET", "/api/notes/" + plan);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.detail(), "note not found");
  // A missing name fails the body check with 422, unlike the blank name above, which gets 400.
  EXPECT_EQ(nc::call(app_, "POST", "/api/notes/folders", "{}").status, 422);
}

TEST_F(NotesRoutesTest, AnotherOrganisationAndSignedOut) {
  // A second team with its own note, inserted straight into the store because the routes write
  // only to the active organisation.
  const std::string other_user = "33333333-3333-4333-8333-333333333333";
  const std::string beta = seed_team(fake(), "beta", other_user, other_user);
  fake().insert("app_note", json::object{{"id", "beta-note"},
                                         {"user_id", other_user},
                                         {"org_uuid", beta},
                                         {"title", "Secret"}});
  const std::string mine = create(R"({"title":"Mine"})");
  for (const char* method : {"GET", "PATCH"}) {
    // The body matters only for PATCH, which needs a valid change to get as far as looking for the
    // row; the GET route does not read it.
    const auto r = nc::call(app_, method, "/api/notes/beta-note", R"({"title":"x"})");
    EXPECT_EQ(r.status, 404) << method;
    EXPECT_EQ(r.detail(), "note not found");
  }
  EXPECT_EQ(titles(""), "Mine");
  nc::call(app_, "DELETE", "/api/notes/beta-note");
  // The other team's note and "Mine" are both still there: the deletion above matched no row.
  EXPECT_EQ(fake().rows("app_note").size(), 2u);

  // A member of the same organisation sees and edits the note.
  fake().insert("accounts_memberships", json::object{{"account_id", org_},
                                                     {"user_id", other_user},
                                                     {"account_role", "member"}});
  sign_in(other_user);
  // The cloud client in use served the previous user, so it is dropped before the organisation is
  // chosen for the new one.
  llm::drop_cloud_db_client();
  run(client()->switch_org(org_));
  EXPECT_EQ(nc::call(app_, "PATCH", "/api/notes/" + mine, R"({"body":"shared"})").status, 200);
  EXPECT_EQ(nc::call(app_, "GET", "/api/notes/" + mine).body.at("body"), std::string("shared"));

  llm::get_halvo_auth_client().clear_tokens();
  llm::drop_cloud_db_client();
  // The organisation is required before a row is looked for, so even the made-up id x gives 401
  // and not an answer about the note.
  for (const auto& [method, path] :
       {std::pair{"GET", "/api/notes/list"}, std::pair{"POST", "/api/notes/create"},
        std::pair{"DELETE", "/api/notes/x"}}) {
    // Creating checks the body before the sign-in, so POST needs a valid {} to reach the 401.
    // Comparing with a std::string compares the characters and not the pointers.
    const auto r = nc::call(app_, method, path, method == std::string("POST") ? "{}" : "");
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.detail(), "Halvo auth required (no org)");
  }
}

}  // namespace
}  // namespace vexo::routers
