// The Neon tools and a site's database provisioning against the fake hosting's Neon console and
// its SQL endpoint (HTTPS, trusted through the fake's test CA as SSL_CERT_FILE), called through
// the website family's forwarders as the tunnel calls them.
#include "vexo/skills/neon_handlers.h"

#include <cstdlib>
#include <regex>

#include "testing/fake_hosting.h"
#include "testing/log_capture.h"
#include "vexo/config/child_env.h"
#include "vexo/projects/registry.h"
#include "vexo/skills/test_support.h"
#include "vexo/tools/executor.h"

namespace vexo::skills {
namespace {

namespace json = boost::json;
using halvo::testing::FakeHosting;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test_support::run_io;

// Runs the tools against a fake hosting shared by the whole process, with settings, database and
// fake set up anew for each test. The tests count requests from position 0, so they rely on the
// constructor's reset() coming before their first call.
class NeonToolsTest : public ::testing::Test {
 protected:
  // The fake's certificate authority is written to a file that SSL_CERT_FILE names. The directory
  // object is allocated once and left undeleted, so the file is still there for connections made
  // late in the run.
  static void SetUpTestSuite() {
    // Before the first TLS connection of the process: the client's store is read once.
    static const test_support::TempDir* ca_dir = new test_support::TempDir();
    const auto pem = FakeHosting::get().admin("neonsql/ca", {}, true).at("pem").as_string();
    halvo::testing::write_file(ca_dir->path() / "ca.pem", std::string(pem));
    ::setenv("SSL_CERT_FILE", (ca_dir->path() / "ca.pem").c_str(), 1);
    FakeHosting::get().start_sql_database();
  }

  // The directories must exist before init_db() opens the database in them. The console address is
  // given with a trailing slash on purpose: the paths expected below have a single slash after v2,
  // so the tests also prove that it is stripped.
  NeonToolsTest() : settings_(vexo::test_support::install_test_settings(test_support::process_data_dir() / "data")) {
    settings_.ensure_data_directories();
    database::init_db();
    settings_.NEON_API_KEY = "neon-key";
    config::set_child_variable("NEON_API_URL", fake().url("neon") + "/api/v2/");
    fake().reset();
    install_neon_tools();
  }
  // Undoes the constructor's override, so the fake's address does not outlast the test that set
  // it.
  ~NeonToolsTest() override { config::unset_child_variable("NEON_API_URL"); }

  static FakeHosting& fake() { return FakeHosting::get(); }

  // Runs one tool to its end on a tunnel context and returns its text. Refusals such as a missing
  // argument come back as text too, which is why most tests compare strings instead of catching
  // exceptions.
  std::string call(const std::string& tool, json::object args = {}) {
    auto ctx = tools::ToolContext::tunnel();
    return run_io(tools::dispatch_tool(ctx, tool, args));
  }
  // A project made through the tool; its id and connection address.
  std::pair<std::string, std::string> create(const std::string& name) {
    // The answer needs a name of its own because the match results point into it; a temporary
    // would be gone before they are read.
    const std::string answer = call("neon_create_project", {{"project_name", name}});
    std::smatch m;
    // The class [\s\S] is used between the two captures because a dot would not cross the line
    // breaks between ID and URI. A failed match is reported and then yields two empty strings.
    EXPECT_TRUE(std::regex_search(answer, m, std::regex("ID\\*\\*: `([^`]+)`[\\s\\S]*URI\\*\\*: `([^`]+)`"))) << answer;
    return {m[1], m[2]};
  }
  // The paths (with their queries) the console saw, in order.
  std::vector<std::string> console_paths() {
    std::vector<std::string> out;
    for (const auto& r : fake().requests("neon")) out.emplace_back(r.at("path").as_string());
    return out;
  }

  // Declared before settings_, so it is constructed first and already captures while the settings
  // and database are being set up.
  halvo::testing::LogCapture log_;
  // A reference to the installed settings, not a copy: a key changed through it in mid-test counts
  // from the next call on.
  config::Settings& settings_;
};

TEST_F(NeonToolsTest, ProjectsAreCreatedListedAndDeleted) {
  EXPECT_EQ(call("neon_list_projects"), "No Neon projects found.");
  const std::string made = call("neon_create_project", {{"project_name", "my-app-db"}, {"region", "aws-eu-central-1"}});
  const std::string sql_host = "127.0.0.1:" + std::to_string(fake().port("neonsql"));
  EXPECT_THAT(made, StartsWith("\xE2\x9C\x85 Neon project **my-app-db** created!\n- **ID**: `"));
  EXPECT_THAT(made, HasSubstr("`\n- **Region**: aws-eu-central-1\n- **Connection URI**: `postgresql://neondb_owner:"));
  EXPECT_THAT(made, HasSubstr("@" + sql_host + "/neondb?sslmode=require`"));
  // Request 0 was the listing above, so the creation is request 1.
  const auto created = json::parse(fake().requests("neon").at(1).at("body").as_string());
  EXPECT_EQ(created, json::parse(R"({"project":{"name":"my-app-db","region_id":"aws-eu-central-1"}})"));
  const std::string id(fake().admin("neon/projects", {}, true).at(0).at("id").as_string());

  EXPECT_EQ(call("neon_list_projects"),
            "**Neon projects** (1):\n\n- **my-app-db** (`" + id + "`) \xE2\x80\x94 aws-eu-central-1, created 2026-01-01");
  // With no region given the tool reports aws-us-east-1, while provisioning sends none and records
  // the region that the console chose.
  EXPECT_THAT(call("neon_create_project", {{"project_name", "b"}}), HasSubstr("- **Region**: aws-us-east-1\n"));
  EXPECT_EQ(call("neon_delete_project", {{"project_id", id}}), "\xE2\x9C\x85 Neon project `" + id + "` deleted.");
  EXPECT_EQ(call("neon_delete_project", {{"project_id", "zz"}}), "Neon project `zz` not found.");
  // An id is one path segment.
  EXPECT_EQ(call("neon_delete_project", {{"project_id", "a/../b"}}), "Neon project `a/../b` not found.");
  // The slashes go out as %2F and the dots stay, so the id cannot lead to another path of the API.
  EXPECT_EQ(console_paths().back(), "/api/v2/projects/a%2F..%2Fb");
  // Each tool is called without arguments, so its first required one is the one it names.
  for (const auto& [tool, text] : std::vector<std::pair<std::string, std::string>>{
           {"neon_create_project", "Error: project_name is required."},
           {"neon_delete_project", "Error: project_id is required."},
           {"neon_get_connection_uri", "Error: project_id is required."},
           {"neon_run_sql", "Error: connection_uri is required (use neon_get_connection_uri to get one)."}}) {
    EXPECT_EQ(call(tool), text) << tool;
  }
  // This has to run before the key is changed below, since it expects the same bearer token on all
  // requests so far.
  for (const auto& r : fake().requests("neon")) EXPECT_EQ(std::string(r.at("headers").at("authorization").as_string()), "Bearer neon-key");
  settings_.NEON_API_KEY = "revoked";
  EXPECT_THAT(call("neon_list_projects"), StartsWith("Error listing Neon projects: 401 \xE2\x80\x94 {\"code\""));
}

TEST_F(NeonToolsTest, AnAnswerWithoutAddressesIsBuiltFromItsPartsOrRefused) {
  // Makes the next creation answer without its list of addresses, so the address has to be put
  // together from role, host and database. The override is set again before each creation that
  // needs it.
  fake().admin("neon/next_create", json::object{{"connection_uris", false}});
  const std::string built = call("neon_create_project", {{"project_name", "a"}});
  const auto project = fake().admin("neon/projects", {}, true).at(0).as_object();
  // The password is read from the fake's own record of the project, so the built address is
  // compared with the real role and not with the tool's output.
  const std::string password(project.at("branches").at(0).at("roles").at(0).at("password").as_string());
  EXPECT_THAT(built, HasSubstr("`postgresql://neondb_owner:" + password + "@127.0.0.1:" +
                               std::to_string(fake().port("neonsql")) + "/neondb?sslmode=require`"));

  // Without a host no address can be built. The tool still reports the project, which does exist
  // by then, with a placeholder, while provisioning below throws because its caller needs the
  // address.
  fake().admin("neon/next_create", json::object{{"connection_uris", false}, {"host", ""}});
  EXPECT_THAT(call("neon_create_project", {{"project_name", "b"}}),
              HasSubstr("- **Connection URI**: `(could not extract connection URI)`"));
  fake().admin("neon/next_create", json::object{{"connection_uris", false}, {"host", ""}});
  try {
    run_io(_provision_neon_db("shop", "neon-key"));
    FAIL() << "no address, no database";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Neon project created but could not extract connection string");
  }
}

TEST_F(NeonToolsTest, TheProvisioningRecordsTheSiteDatabaseInTheRegistry) {
  // The registry row has to exist first, as provisioning records its result in that row.
  projects::get_or_create_project("shop");
  const std::string uri = run_io(_provision_neon_db("shop", "neon-key"));
  EXPECT_THAT(uri, StartsWith("postgresql://neondb_owner:"));
  const auto sent = fake().requests("neon").at(0);
  EXPECT_EQ(json::parse(sent.at("body").as_string()), json::parse(R"({"project":{"name":"vexo-shop"}})"));
  // The region was not in the request body checked above, so the recorded one comes from the
  // console's answer.
  EXPECT_EQ(projects::get_project_metadata("shop").at("neon"),
            json::parse(R"({"projectName":"vexo-shop","region":"aws-us-east-2"})"));
  // The database answers at that address.
  EXPECT_EQ(call("neon_run_sql", {{"connection_uri", uri}, {"sql", "SELECT 1 AS one"}}),
            "**SELECT** \xE2\x80\x94 1 row(s):\n\n| one |\n| --- |\n| 1 |");
  try {
    // The valid key is still in the settings, so the 401 shows that provisioning uses the token
    // passed to it.
    run_io(_provision_neon_db("shop", "wrong"));
    FAIL() << "a refused key";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), StartsWith("Neon API error: 401 \xE2\x80\x94 "));
  }
}

TEST_F(NeonToolsTest, TheConnectionAddressWithoutARoleTakesTheDefaultBranchOwner) {
  const auto [pid, address] = create("y");
  // A branch that is not the default, listed first, whose database has another owner.
  fake().admin("neon/branch", json::object{{"project_id", pid}, {"name", "dev"}, {"owner", "dev_owner"}});
  // Counts the requests made so far, so the checks below see just those of the next call.
  const auto before = console_paths().size();
  EXPECT_EQ(call("neon_get_connection_uri", {{"project_id", pid}}), "**Connection URI** for `" + pid + "`:\n`" + address + "`");
  auto paths = console_paths();
  ASSERT_EQ(paths.size(), before + 3);
  // Without a role the tool asks three things in turn: the branches, the owner of the database on
  // the default branch, and the address for that owner. Had it taken the first branch listed, the
  // role sent would be dev_owner.
  EXPECT_EQ(paths[before], "/api/v2/projects/" + pid + "/branches");
  EXPECT_THAT(paths[before + 1], ::testing::MatchesRegex("/api/v2/projects/" + pid + "/branches/br-[a-z0-9-]+/databases/neondb"));
  EXPECT_EQ(paths[before + 2], "/api/v2/projects/" + pid + "/connection_uri?database_name=neondb&role_name=neondb_owner");
  // A role given is sent as it is, with no lookup.
  EXPECT_EQ(call("neon_get_connection_uri", {{"project_id", pid}, {"role", "dev_owner"}}), "Neon project `" + pid + "` not found.");
  EXPECT_EQ(console_paths().back(), "/api/v2/projects/" + pid + "/connection_uri?database_name=neondb&role_name=dev_owner");
  EXPECT_EQ(call("neon_get_connection_uri", {{"project_id", "zz"}}), "Neon project `zz` not found.");
  // A database the project lacks gives the same answer as an unknown project.
  EXPECT_EQ(call("neon_get_connection_uri", {{"project_id", pid}, {"database", "other"}}), "Neon project `" + pid + "` not found.");
}

TEST_F(NeonToolsTest, SqlAnswersAreCountsOrTables) {
  const auto [id, uri] = create("data");
  auto sql = [&](const std::string& text, json::array params = {}) {
    return call("neon_run_sql", {{"connection_uri", uri}, {"sql", text}, {"params", params}});
  };
  EXPECT_EQ(sql("CREATE TABLE t (id int, name text)"), "\xE2\x9C\x85 `CREATE` \xE2\x80\x94 0 row(s) affected.");
  EXPECT_EQ(sql("INSERT INTO t VALUES (1, $1), (2, $2), (3, NULL)", {"a", "b"}),
            "\xE2\x9C\x85 `INSERT` \xE2\x80\x94 3 row(s) affected.");
  EXPECT_EQ(sql("UPDATE t SET id = id * 10"), "\xE2\x9C\x85 `UPDATE` \xE2\x80\x94 3 row(s) affected.");
  // The update made the ids 10, 20 and 30, so a bound 15 leaves two rows. A null value is shown as
  // the word NULL.
  EXPECT_EQ(sql("SELECT id, name FROM t WHERE id > $1 ORDER BY id", {15}),
            "**SELECT** \xE2\x80\x94 2 row(s):\n\n| id | name |\n| --- | --- |\n| 20 | b |\n| 30 | NULL |");
  // At most 50 rows are shown while the heading keeps the full count: 120 rows give 50 lines and
  // "70 more".
  const std::string many = sql("SELECT n FROM generate_series(1, 120) AS n");
  EXPECT_THAT(many, StartsWith("**SELECT** \xE2\x80\x94 120 row(s):\n\n| n |\n| --- |\n| 1 |\n"));
  EXPECT_THAT(many, HasSubstr("\n| 50 |\n\n... and 70 more rows."));
  EXPECT_EQ(many.find("| 51 |"), std::string::npos);

  // The last request is that of the query above. Array mode makes each row a list of values in
  // field order instead of an object.
  const auto sent = fake().requests("neonsql").back().at("headers").as_object();
  EXPECT_EQ(std::string(sent.at("neon-connection-string").as_string()), uri);
  EXPECT_EQ(std::string(sent.at("neon-array-mode").as_string()), "true");
  EXPECT_THAT(std::string(sent.at("authorization").as_string()), StartsWith("Basic "));

  // A canned answer whose third field has no name: the column is then called by its position
  // counted from zero, here col2.
  fake().admin("neonsql/next", json::object{{"body", json::parse(R"({"command":"SELECT","rows":[[1,"x",true]],"fields":[{"name":"a"},{"name":"b"},{}]})")}});
  EXPECT_EQ(sql("SELECT 1"), "**SELECT** \xE2\x80\x94 1 row(s):\n\n| a | b | col2 |\n| --- | --- | --- |\n| 1 | x | true |");

  EXPECT_THAT(sql("SELECT * FROM missing"), StartsWith("SQL error (400): {\"message\":\"relation \\\"missing\\\" does not exist\""));
  std::string wrong = uri;
  wrong.replace(wrong.find(':', 14) + 1, wrong.find('@') - wrong.find(':', 14) - 1, "nope");
  EXPECT_THAT(call("neon_run_sql", {{"connection_uri", wrong}, {"sql", "SELECT 1"}}), StartsWith("SQL error (400): "));
  EXPECT_EQ(call("neon_run_sql", {{"connection_uri", uri}}), "Error: sql query is required.");
  // This address parses but has an empty host, while the next one fails to parse, hence the two
  // different texts.
  EXPECT_EQ(call("neon_run_sql", {{"connection_uri", "postgresql:///neondb"}, {"sql", "SELECT 1"}}),
            "Error: could not parse hostname from connection_uri.");
  EXPECT_THAT(call("neon_run_sql", {{"connection_uri", "not a url"}, {"sql", "SELECT 1"}}), StartsWith("Error parsing connection_uri: "));
  // A host that does not speak TLS is a transport failure.
  const std::string plain = "postgresql://u:p@127.0.0.1:" + std::to_string(fake().port("neon")) + "/neondb";
  EXPECT_THAT(call("neon_run_sql", {{"connection_uri", plain}, {"sql", "SELECT 1"}}), StartsWith("SQL execution error: "));
  // Neither the key nor a database password reaches the log.
  const std::string password = uri.substr(uri.find(':', 14) + 1, uri.find('@') - uri.find(':', 14) - 1);
  // Checked last, when the successful and the failed calls above have all had their chance to log
  // something.
  EXPECT_FALSE(log_.contains(password));
  EXPECT_FALSE(log_.contains("neon-key"));
}

// The missing key is an exception inside the handler. The test goes through the executor because
// that is where it becomes a result text with "Error: " in front.
TEST_F(NeonToolsTest, WithoutAKeyOrTheProxyTheExecutorAnswersHowToGetOne) {
  settings_.NEON_API_KEY = "";
  AgentContext agent;
  auto exec = tools::create_tool_executor(agent);
  std::string result;
  // The sink is a coroutine that captures by reference, so it and the result string must live
  // until run_io returns. Outputs without a result are passed over.
  llm::ToolOutputSink sink = [&result](llm::ToolOutput o) -> net::awaitable<void> {
    if (o.result) result = *o.result;
    co_return;
  };
  run_io(exec("neon_list_projects", "{}", "call-1", sink));
  EXPECT_EQ(result,
            "Error: NEON_API_KEY is not set.\n"
            "Get a free API key at https://console.neon.tech/app/settings/api-keys\n"
            "Then add NEON_API_KEY=<your key> to your .env file.");
  // The call must fail while resolving the token, before a request leaves.
  EXPECT_TRUE(fake().requests("neon").empty());
}

}  // namespace
}  // namespace vexo::skills
