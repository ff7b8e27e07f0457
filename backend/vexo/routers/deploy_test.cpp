// The deployment routes against the fake hosting service: the registry entry, the combined
// status with its fallbacks, the configuration checks, the deploy action's record, and the edge
// proxy's token when the user has none.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/fake_cloud_driver.h"
#include "testing/fake_hosting.h"
#include "testing/fake_node_path.h"
#include "testing/temp_dir.h"
#include "vexo/projects/registry.h"
#include "vexo/routers/routers.h"
#include "vexo/routers/test_support.h"
#include "vexo/skills/vercel_handlers.h"

namespace vexo::routers {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using halvo::testing::FakeHosting;
using test_support::call;
using test_support::call_json;
using test_support::write_file;

// Serves both as the configured `VERCEL_TOKEN` and as the Bearer token of the calls a test makes
// itself, so the fake sees one token from either side.
constexpr const char* kDeployToken = "vercel-test-token";

// The requests of the fake's Vercel service whose path holds `needle`.
std::vector<std::string> vercel_paths(std::string_view needle) {
  std::vector<std::string> out;
  for (auto& r : FakeHosting::get().requests("vercel")) {
    // The logged path includes the query string, which is what lets a test compare `projectId`,
    // `target` and `limit` along with the route.
    const std::string path(r.at("path").as_string());
    if (path.find(needle) != std::string::npos) out.push_back(path);
  }
  return out;
}

// A request through `app` on the process's loop, where the shared client keeps its connections
// (the git host's API calls pool theirs).
test_support::Reply call_on_loop(const net::App& app, std::string method, std::string target, const json::object& body) {
  net::Request req;
  req.method = std::move(method);
  // An EXPECT, since gtest's ASSERT macros return without a value and so cannot be used in a
  // function that returns a reply.
  EXPECT_TRUE(net::parse_target(target, req)) << target;
  // The body is serialized for a GET too, so a call with `{}` sends the two characters "{}" under
  // a JSON content type.
  req.body = json::serialize(body);
  req.headers.set("Content-Type", "application/json");
  // `run_io` returns the finished response, so the handler is done with `req` before this local
  // goes away.
  net::Response res = halvo::testing::run_io(app.handle(req));
  return test_support::Reply{res.status, res.body, res.headers};
}

// The last argument, 1, overwrites a value already in the environment, so a setting on the
// developer's machine cannot lead the tests to the real service.
void point_at_fake_vercel() {
  // The API address is read once, from the environment, before the first call.
  ::setenv("VERCEL_API_URL", FakeHosting::get().url("vercel").c_str(), 1);
}

// A static site whose fake npm build writes dist/index.html.
fs::path static_site(const fs::path& projects, const std::string& name) {
  // Writes only the sources. `dist/index.html` appears when the fake npm runs, or when a test
  // writes it by hand.
  const fs::path p = projects / name;
  write_file(p / "package.json", "{}");
  write_file(p / "index.html", "<p>x</p>");
  return p;
}

// Each test starts with an empty projects folder, a reset fake, no GitHub or Vercel token and an
// app that has just the deploy router. A test that needs a token sets it itself, so "not
// configured" is the state to begin from.
class DeployRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { point_at_fake_vercel(); }

  void SetUp() override {
    // Runs before the settings are changed, so that nothing it resets can undo them.
    test_support::reset_process_state();
    auto& s = config::settings();
    s.PROJECTS_DIR = dir_.path() / "projects";
    fs::create_directories(s.PROJECTS_DIR);
    s.GITHUB_TOKEN.clear();
    s.VERCEL_TOKEN.clear();
    FakeHosting::get().reset();
    app_.include(deploy_router());
  }

  // Reads the setting at each call instead of keeping a path, so it is valid only after SetUp has
  // set the folder.
  fs::path projects() const { return config::settings().PROJECTS_DIR; }

  // Declared before `app_`, hence destroyed after it: the folder outlasts the application that
  // works in it.
  halvo::testing::TempDir dir_{"vexo-deploy"};
  net::App app_;
};

// The folder exists from the start and the answer is still 404; only the registry entry turns it
// into 200. That separates this route from the status route, which is content with a folder.
TEST_F(DeployRoutesTest, MetadataIsTheRegistryEntryOr404) {
  fs::create_directories(projects() / "site");
  auto missing = call(app_, "GET", "/explore/projects/site/metadata");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json().at("detail"), "Project not found in DB: site");
  projects::get_or_create_project("site", (projects() / "site").string(), "nextjs", std::vector<std::string>{"products"}, "A shop");
  auto r = call(app_, "GET", "/explore/projects/site/metadata");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::object o = r.json().as_object();
  EXPECT_EQ(o.at("name"), "site");
  EXPECT_EQ(o.at("project_type"), "nextjs");
  EXPECT_EQ(o.at("description"), "A shop");
  // The collections given at registration are read back inside `metadata`, not beside the name and
  // the type.
  EXPECT_EQ(o.at("metadata").at("collections"), (json::array{"products"}));
  // The time must carry no zone: neither an offset such as +00:00 nor a Z. In a text like
  // 2024-05-01T10:00:00 the date fills the indexes 0 to 9, so index 10 has to be the T.
  const std::string created(o.at("created_at").as_string());
  EXPECT_EQ(created.find('+'), std::string::npos);
  EXPECT_EQ(created.find('Z'), std::string::npos);
  EXPECT_EQ(created[10], 'T');
}

TEST_F(DeployRoutesTest, StatusWithoutGitNorVercelAndTheUnknownFolder) {
  fs::create_directories(projects() / "site");
  auto r = call(app_, "GET", "/explore/projects/site/status");
  ASSERT_EQ(r.status, 200) << r.body;
  // The whole answer is compared, so an added or missing key fails the test, while the order of
  // the keys does not matter.
  EXPECT_EQ(r.json(), json::parse(R"({"github_configured":false,"vercel_configured":false,
                                      "github":{"has_git":false,"has_remote":false},"vercel":null})"));
  auto none = call(app_, "GET", "/explore/projects/nothing/status");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.json().at("detail"), "Project not found: nothing");
  // Covers both calls above: without a token the service is not contacted, whether the folder
  // exists or not.
  EXPECT_TRUE(FakeHosting::get().requests("vercel").empty());
}

TEST_F(DeployRoutesTest, StatusAsksTheServiceAndFallsBackOnTheFactsRegistryFirst) {
  config::settings().VERCEL_TOKEN = kDeployToken;
  const fs::path site = projects() / "site";
  fs::create_directories(site);
  // No facts anywhere: the list is asked for the application's name.
  auto r = call(app_, "GET", "/explore/projects/site/status");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("vercel"), json::parse(R"({"has_deployment":false})"));
  // The full list is compared, so a second listing call or a changed order of the query parameters
  // fails here.
  EXPECT_EQ(vercel_paths("/v6/deployments"), std::vector<std::string>{"/v6/deployments?projectId=site&target=production&limit=1"});

  // The registry says A, the local file B; the service refuses both of its calls.
  projects::get_or_create_project("site", site.string());
  // The registry gets an address and an id but neither state nor time. The local file below has a
  // state and a time and a different address, so each source lacks or contradicts something the
  // other has.
  projects::update_project_metadata("site", "vercel", {{"lastDeployUrl", "https://a.example"}, {"lastDeployId", "dpl_gone"}});
  write_file(site / ".vercel/project.json",
             R"({"lastDeployUrl":"https://b.example","lastDeployState":"READY","lastDeployAt":"1700000000000"})");
  FakeHosting::get().admin("vercel/rate_limit", {{"count", 2}});
  r = call(app_, "GET", "/explore/projects/site/status");
  // The fallback works field by field, not source by source: the address is a.example because the
  // registry comes first, while READY and 1700000000000 come from the file, as the registry holds
  // no such fields.
  EXPECT_EQ(r.json().at("vercel"), json::parse(R"({"has_deployment":true,"latest_state":"READY",
                                                   "latest_url":"https://a.example","latest_created":"1700000000000"})"));
}

TEST_F(DeployRoutesTest, StatusOfARecordedDeploymentWithoutAliasesPutsTheSchemeInFront) {
  config::settings().VERCEL_TOKEN = kDeployToken;
  const fs::path site = static_site(projects(), "site");
  // Without an alias the address has to be taken from the deployment's own `url`, which the fake
  // gives without a scheme.
  FakeHosting::get().admin("vercel/script", {{"no_alias", true}});
  // A deployment made directly at the fake, recorded locally.
  write_file(site / "dist/index.html", "x");
  const std::string sha = "11f6ad8ec52a2984abaafd7c3b516503785c2072";  // SHA-1 of "x"
  // The content goes up first, under its digest. The create call below then sends no content, just
  // the file's name, its SHA-1 and its size of 1 byte.
  net::ClientRequest up;
  up.method = "POST";
  up.url = FakeHosting::get().url("vercel") + "/v2/files";
  up.headers.set("Authorization", std::string("Bearer ") + kDeployToken);
  up.headers.set("x-vercel-digest", sha);
  up.body = "x";
  ASSERT_EQ(halvo::testing::run_io(net::http_client().fetch(std::move(up))).status, 200);
  net::ClientRequest create;
  create.method = "POST";
  create.url = FakeHosting::get().url("vercel") + "/v13/deployments";
  create.headers.set("Authorization", std::string("Bearer ") + kDeployToken);
  create.headers.set("Content-Type", "application/json");
  create.body = json::serialize(json::object{{"name", "site"}, {"files", json::array{json::object{{"file", "index.html"}, {"sha", sha}, {"size", 1}}}}});
  const json::value d = halvo::testing::run_io(net::http_client().fetch(std::move(create))).json();
  // Only the id is recorded, so the address, state and time in the answer cannot come from this
  // file and must have been read from the service.
  write_file(site / ".vercel/project.json", json::serialize(json::object{{"lastDeployId", d.at("id")}}));
  auto r = call(app_, "GET", "/explore/projects/site/status");
  const json::object v = r.json().at("vercel").as_object();
  EXPECT_EQ(v.at("has_deployment"), true);
  EXPECT_EQ(v.at("latest_url"), "https://" + std::string(d.at("url").as_string()));
  EXPECT_EQ(v.at("latest_state"), "BUILDING");  // the fake moves one state per read
  // `createdAt` is serialized for the comparison because the route answers the time as text: a
  // number 1700000000000 becomes the string "1700000000000".
  EXPECT_EQ(v.at("latest_created"), json::serialize(d.at("createdAt")));
}

TEST_F(DeployRoutesTest, ActionsWithoutTheirTokensAnswer400AndUnknownFolders404) {
  fs::create_directories(projects() / "site");
  struct Case {
    std::string path;
    std::string detail;
  };
  // SetUp has cleared both tokens and the folder exists, so the 400 can only be about the token
  // that the action needs.
  for (const Case& c : {Case{"github-push", "GITHUB_TOKEN not configured"}, Case{"vercel-deploy", "VERCEL_TOKEN not configured"}}) {
    auto r = call_json(app_, "POST", "/explore/projects/site/" + c.path, json::object{});
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_EQ(r.json().at("detail"), c.detail);
  }
  // With a token in place, the missing folder is the one thing left to refuse.
  config::settings().VERCEL_TOKEN = kDeployToken;
  EXPECT_EQ(call_json(app_, "POST", "/explore/projects/nothing/vercel-deploy", json::object{}).status, 404);
}

// A push through the route to the fake's GitHub, with real git.
class DeployPushTest : public DeployRoutesTest {
 protected:
  static void SetUpTestSuite() {
    // This static function hides the base fixture's, which gtest then does not call for this
    // suite, so the Vercel address has to be set here again.
    point_at_fake_vercel();
    // Read once, at first use, like the backend's start-up settings.
    ::setenv("GITHUB_API_URL", FakeHosting::get().url("github").c_str(), 1);
    ::setenv("GITHUB_WEB_URL", FakeHosting::get().url("git").c_str(), 1);
    // The pointer is never deleted, so no destructor runs while a later child process still has
    // this folder as its HOME.
    static halvo::testing::TempDir* home = new halvo::testing::TempDir();  // no user git configuration
    config::set_child_variable("HOME", home->path().string());
  }
  void SetUp() override {
    // The base comes first because it clears `GITHUB_TOKEN` and resets the fake; in the other
    // order the token and the user registered below would be lost.
    DeployRoutesTest::SetUp();
    config::settings().GITHUB_TOKEN = kGithubToken;
    FakeHosting::get().admin("github/users", {{"login", "octo"}, {"token", kGithubToken}});
  }
  static constexpr const char* kGithubToken = "ghp_route_token";
};

TEST_F(DeployPushTest, PushAnswersTheRepositoryAddressAndTheStatusReadsItsLastPush) {
  // The folder starts as plain files without a repository. That the status later reports `has_git`
  // and `has_remote` shows that the push set up both.
  write_file(projects() / "site/index.html", "<h1>site</h1>");
  auto r = call_on_loop(app_, "POST", "/explore/projects/site/github-push", {});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string web = FakeHosting::get().url("git");
  const json::object pushed = r.json().as_object();
  EXPECT_EQ(pushed.at("success"), true) << r.body;
  EXPECT_EQ(pushed.at("url"), web + "/octo/site");
  EXPECT_NE(std::string(pushed.at("message").as_string()).find("Created GitHub repo: octo/site"), std::string::npos);
  // Searches the raw body instead of one field, so the token may turn up neither in the message
  // nor in the address.
  EXPECT_EQ(r.body.find(kGithubToken), std::string::npos);

  const json::object github = call_on_loop(app_, "GET", "/explore/projects/site/status", {}).json().at("github").as_object();
  EXPECT_EQ(github.at("has_git"), true);
  EXPECT_EQ(github.at("has_remote"), true);
  EXPECT_EQ(github.at("remote_slug"), "octo/site");
  EXPECT_EQ(github.at("github_url"), web + "/octo/site");
  // The time differs from run to run, so only its presence as text is checked.
  EXPECT_TRUE(github.at("last_push").is_string()) << github;
  EXPECT_TRUE(github.at("default_branch").is_string());

  // A remote naming a repository the host does not have: the push's error, answered 200.
  const fs::path other = projects() / "other";
  write_file(other / "index.html", "x");
  // The paths stand in single quotes because the command goes through a shell. The ASSERT stops
  // the test if git fails here, since the push below would then meet a folder without the intended
  // remote.
  ASSERT_EQ(std::system(("git -C '" + other.string() + "' init -q && git -C '" + other.string() +
                         "' remote add origin '" + web + "/octo/missing.git'")
                            .c_str()),
            0);
  r = call_on_loop(app_, "POST", "/explore/projects/other/github-push", {{"message", "First"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("success"), false);
  EXPECT_TRUE(r.json().at("url").is_null());
  // `rfind` with position 0 can match only at the very start, which makes this a starts-with test.
  EXPECT_EQ(std::string(r.json().at("message").as_string()).rfind("Error pushing: ", 0), 0u) << r.body;

  // A failure the push raises (the token's user cannot be read) ends the request.
  FakeHosting::get().admin("github/rate-limit", {{"exhausted", true}});
  fs::create_directories(projects() / "third");
  EXPECT_EQ(call_on_loop(app_, "POST", "/explore/projects/third/github-push", {}).status, 500);
}

// The build runs as a real child process, but node and npm are small shell scripts, so the tests
// need no JavaScript toolchain.
class DeployActionTest : public DeployRoutesTest {
 protected:
  void SetUp() override {
    DeployRoutesTest::SetUp();
    const fs::path bin = dir_.path() / "bin";
    write_file(bin / "node", "#!/bin/sh\necho v22.14.0\n", 0755);
    // The script ignores its arguments, so every npm command behaves alike: it writes
    // `dist/index.html`, unless a file named `fail` lies in the working directory, in which case
    // it prints an error to stderr and exits with 2.
    write_file(bin / "npm",
               "#!/bin/sh\n[ -f fail ] && { echo 'tsc: 2 errors' >&2; exit 2; }\n"
               "mkdir -p dist && echo ok > dist/index.html\n",
               0755);
    // Built only once both scripts exist, which is why the member is optional. TearDown drops it
    // while the folder with the scripts is still there.
    path_.emplace(bin);
  }
  void TearDown() override { path_.reset(); }
  std::optional<halvo::testing::FakeNodePath> path_;
};

TEST_F(DeployActionTest, DeployAnswersItsRecordFromTheResultText) {
  config::settings().VERCEL_TOKEN = kDeployToken;
  static_site(projects(), "site");
  auto r = call_json(app_, "POST", "/explore/projects/site/vercel-deploy", json::object{});
  ASSERT_EQ(r.status, 200) << r.body;
  const json::object ok = r.json().as_object();
  EXPECT_EQ(ok.at("success"), true) << r.body;
  const json::object d = FakeHosting::get().admin("vercel/state").at("deployments").at(0).as_object();
  // The expected address is the first alias in the fake's own state, so the test does not depend
  // on how the fake forms names.
  EXPECT_EQ(ok.at("url"), d.at("alias").at(0));
  EXPECT_EQ(d.at("target"), "production");  // the route deploys to production by default
  EXPECT_EQ(d.at("name"), "site");

  write_file(projects() / "site/fail", "");
  const json::object failed = call_json(app_, "POST", "/explore/projects/site/vercel-deploy", json::object{{"production", false}}).json().as_object();
  EXPECT_EQ(failed.at("success"), false);
  // The build's stderr follows the heading, without the line break that `echo` puts at its end. A
  // failed build is an answer with `success` false, not an HTTP error.
  EXPECT_EQ(failed.at("message"), "Build failed:\ntsc: 2 errors");
  EXPECT_TRUE(failed.at("url").is_null());

  // A second project is needed because `site` still holds the `fail` file and would stop at its
  // build.
  const fs::path shop = static_site(projects(), "shop");
  write_file(shop / "api/collections/handler.js", "export default () => {}\n");
  const json::object aborted = call_json(app_, "POST", "/explore/projects/shop/vercel-deploy", json::object{}).json().as_object();
  EXPECT_EQ(aborted.at("success"), false);
  // Only the start of the message is fixed; the explanation after it may change without breaking
  // the test.
  EXPECT_EQ(std::string(aborted.at("message").as_string()).rfind("\xE2\x9D\x8C Deployment aborted", 0), 0u);
  EXPECT_TRUE(aborted.at("url").is_null());
}

// Signed in with the edge proxy and no token of the user's own: the proxy's token is used.
class DeployProxyTest : public llm::fake_cloud::CloudTest {
 protected:
  // The fixture derives from the cloud's and not from DeployRoutesTest, so the address is set here
  // again, and the test prepares the projects folder, the application and the fake's state itself.
  static void SetUpTestSuite() { point_at_fake_vercel(); }
  // The edge proxy and the account are enough: the hosted database is not started.
  void SetUp() override {
    fake().reset();
    configure(false);
  }
};

TEST_F(DeployProxyTest, DeploymentUsesTheEdgeProxysTokenWithoutVercelToken) {
  halvo::testing::TempDir dir("vexo-deploy-proxy");
  auto& s = config::settings();
  s.PROJECTS_DIR = dir.path() / "projects";
  s.VERCEL_TOKEN.clear();
  const std::string proxied = "proxied-vercel-token-1";
  fake().admin("POST", "edge/config", json::object{{"tokens", json::object{{"vercel", proxied}}}});
  FakeHosting::get().reset();
  // Registered after the reset, which could otherwise drop it. The fake is told of the proxied
  // token, the same one the edge proxy is configured with above.
  FakeHosting::get().admin("vercel/tokens", {{"tokens", json::array{proxied}}});
  fs::create_directories(s.PROJECTS_DIR / "site");
  net::App app;
  app.include(deploy_router());
  // The same proxy is already configured here, yet the action is refused: only signing in makes
  // its token available.
  EXPECT_EQ(call_json(app, "POST", "/explore/projects/site/vercel-deploy", json::object{}).status, 400);
  sign_in();
  auto r = call(app, "GET", "/explore/projects/site/status");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("vercel_configured"), true);
  EXPECT_EQ(r.json().at("vercel"), json::parse(R"({"has_deployment":false})"));
  const auto logged = FakeHosting::get().requests("vercel");
  ASSERT_FALSE(logged.empty());
  // `VERCEL_TOKEN` is empty, so this header on the last logged request can only have come from the
  // edge proxy.
  EXPECT_EQ(logged.back().at("headers").at("authorization"), "Bearer " + proxied);
}

}  // namespace
}  // namespace vexo::routers
