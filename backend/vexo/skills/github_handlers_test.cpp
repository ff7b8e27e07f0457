// The GitHub handlers against the fake hosting services (GitHub's REST API, and Debian's git
// http-backend behind the fake's git service) with real git: what a push leaves behind
// locally and on the host, where the token goes and where it never goes, and the reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "process/spawn.h"
#include "testing/fake_hosting.h"
#include "testing/log_capture.h"
#include "testing/run_io.h"
#include "testing/temp_dir.h"
#include "vexo/agent/test_support.h"
#include "vexo/apps/catalogue.h"
#include "vexo/config/child_env.h"
#include "vexo/database/settings_db.h"
#include "vexo/projects/registry.h"
#include "vexo/skills/github_handlers.h"
#include "vexo/skills/office/base64.h"
#include "vexo/skills/test_support.h"

namespace vexo::skills {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using halvo::testing::FakeHosting;
using halvo::testing::run_io;
using halvo::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kToken = "ghp_pushTestToken0123456789";
constexpr const char* kOtherToken = "ghp_someoneElse9876543210";

// git's output in `dir` (real git, the test's HOME).
std::string git_out(const fs::path& dir, std::vector<std::string> args) {
  std::vector<std::string> argv{"git", "-C", dir.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = test_support::run_program(argv);
  std::string out = r.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  std::string line;
  while (std::getline(s, line)) out.push_back(line);
  return out;
}

class GithubHandlersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    FakeHosting& fake = FakeHosting::get();
    // Read once, at first use, like the backend's start-up settings.
    ::setenv("GITHUB_API_URL", fake.url("github").c_str(), 1);
    ::setenv("GITHUB_WEB_URL", fake.url("git").c_str(), 1);
    static TempDir* home = new TempDir();  // git's own HOME: no user configuration
    config::set_child_variable("HOME", home->path().string());
    ::setenv("HOME", home->path().string().c_str(), 1);
  }

  GithubHandlersTest()
      : settings_(vexo::test_support::install_test_settings(test_support::process_data_dir() / "data")) {
    settings_.ensure_data_directories();
    database::init_db();
    settings_.GITHUB_TOKEN = kToken;
    fake().reset();
    fake().admin("github/users", {{"login", "octo"}, {"token", kToken}});
    fake().admin("github/users", {{"login", "other"}, {"token", kOtherToken}});
  }

  static FakeHosting& fake() { return FakeHosting::get(); }
  static std::string web() { return fake().url("git"); }

  // A project folder with one page.
  fs::path site(const std::string& name = "site") {
    fs::path dir = dir_.path() / name;
    fs::create_directories(dir);
    std::ofstream(dir / "index.html") << "<h1>" << name << "</h1>\n";
    return dir;
  }

  // POST /user/repos on the fake as `token`'s user.
  void create_repo(const std::string& name, const std::string& token = kToken) {
    net::ClientRequest req;
    req.method = "POST";
    req.url = fake().url("github") + "/user/repos";
    req.headers.set("Authorization", "token " + token);
    req.headers.set("Content-Type", "application/json");
    req.body = json::serialize(json::object{{"name", name}});
    ASSERT_EQ(run_io(net::http_client().fetch(std::move(req))).status, 201);
  }

  std::string bare_dir(const std::string& slug) {
    return std::string(fake().admin("github/repo?repo=" + slug, {}, true).at("dir").as_string());
  }

  template <class Handler>
  std::string call(Handler handler, json::object args) {
    auto ctx = tools::ToolContext::tunnel();
    return run_io(handler(ctx, args));
  }
  std::string push(json::object args) { return call(handle_github_push, std::move(args)); }

  // The paths the fake's GitHub REST service was asked for, queries included.
  std::vector<std::string> api_paths() {
    std::vector<std::string> out;
    for (const auto& r : fake().requests("github")) out.emplace_back(r.at("path").as_string());
    return out;
  }

  TempDir dir_;
  config::Settings& settings_;
};

TEST_F(GithubHandlersTest, PushOfAFolderWithoutGitMakesTheRepositoryAndKeepsTheTokenInGitsHeaderOnly) {
  halvo::testing::LogCapture log;
  const fs::path dir = site();
  projects::get_or_create_project("site", dir.string());
  const std::string result = push({{"path", dir.string()}});
  EXPECT_EQ(lines_of(result),
            (std::vector<std::string>{"Initialized git repo.", "Committed: Update from Zarel", "Created GitHub repo: octo/site",
                                      "Pushed to **octo/site** (branch: `main`)", web() + "/octo/site"}));

  const std::string bare = bare_dir("octo/site");
  EXPECT_EQ(git_out(bare, {"log", "-1", "--format=%an|%cn|%ae|%s", "main"}),
            "Zarel|Zarel|" + apps::assistant_git_email() + "|Update from Zarel");
  EXPECT_EQ(git_out(dir, {"remote", "get-url", "origin"}), web() + "/octo/site.git");
  EXPECT_THAT(read_all(dir / ".git" / "config"), Not(HasSubstr(kToken)));
  EXPECT_THAT(read_all(dir / ".git" / "config"), Not(HasSubstr("extraheader")));

  const std::string basic = "Basic " + office::base64_encode(std::string("x-access-token:") + kToken);
  const json::array seen = fake().requests("git");
  ASSERT_FALSE(seen.empty());
  for (const auto& r : seen) EXPECT_EQ(json::value_to<std::string>(r.at("headers").as_object().at("authorization")), basic) << r.at("path");
  EXPECT_THAT(log.text(), Not(HasSubstr(kToken)));
  EXPECT_THAT(log.text(), Not(HasSubstr(office::base64_encode(std::string("x-access-token:") + kToken))));
  EXPECT_THAT(result, Not(HasSubstr(kToken)));

  const json::object meta = projects::get_project_metadata("site");
  EXPECT_EQ(meta.at("github"),
            json::parse(R"({"repoSlug":"octo/site","url":")" + web() + R"(/octo/site","defaultBranch":"main"})"));
  EXPECT_TRUE(fake().admin("github/repo?repo=octo/site", {}, true).at("pushed_at").is_string());
}

TEST_F(GithubHandlersTest, ACleanTreeStillPushesAndAnExistingRepositoryIsUsedWithoutCreatedLine) {
  create_repo("site");  // GitHub already has it: the creation answers 422
  const fs::path dir = site();
  // The local deployment record, with the site's database password, is never committed.
  fs::create_directories(dir / ".vercel");
  std::ofstream(dir / ".vercel" / "project.json") << R"({"databaseUrl":"postgresql://u:secret@db.example/neondb"})";
  const std::string first = push({{"path", dir.string()}, {"message", "First version"}});
  EXPECT_EQ(lines_of(first), (std::vector<std::string>{"Initialized git repo.", "Committed: First version",
                                                       "Pushed to **octo/site** (branch: `main`)", web() + "/octo/site"}));
  const std::string again = push({{"path", dir.string()}});
  EXPECT_EQ(lines_of(again), (std::vector<std::string>{"No changes to commit — working tree is clean.",
                                                       "Pushed to **octo/site** (branch: `main`)", web() + "/octo/site"}));
  EXPECT_EQ(git_out(bare_dir("octo/site"), {"log", "--format=%s", "main"}), "First version");
  EXPECT_EQ(git_out(bare_dir("octo/site"), {"ls-tree", "-r", "--name-only", "main"}), "index.html");
}

TEST_F(GithubHandlersTest, AnSshOriginKeepsItsSlugAndBecomesHttps) {
  create_repo("blog");
  const fs::path dir = site("local-name");
  git_out(dir, {"init", "-q", "-b", "main"});
  const std::string ssh = "git@" + apps::github_host() + ":octo/blog.git";
  git_out(dir, {"remote", "add", "origin", ssh});
  const std::string result = push({{"path", dir.string()}, {"repo_name", "ignored"}});
  EXPECT_EQ(lines_of(result), (std::vector<std::string>{"Committed: Update from Zarel", "Pushed to **octo/blog** (branch: `main`)",
                                                       web() + "/octo/blog"}));
  EXPECT_EQ(git_out(dir, {"remote", "get-url", "origin"}), web() + "/octo/blog.git");
  EXPECT_EQ(git_out(bare_dir("octo/blog"), {"log", "-1", "--format=%an", "main"}), "Zarel");
}

TEST_F(GithubHandlersTest, WithoutATokenTheCommitIsMadeAndNothingLeavesTheMachine) {
  settings_.GITHUB_TOKEN = "";
  const fs::path dir = site();
  EXPECT_EQ(push({{"path", dir.string()}}), "Error: GITHUB_TOKEN is not configured. Add it in Settings.");
  EXPECT_EQ(git_out(dir, {"log", "-1", "--format=%an|%s"}), "Zarel|Update from Zarel");
  EXPECT_TRUE(fake().requests("github").empty());
  EXPECT_TRUE(fake().requests("git").empty());
}

TEST_F(GithubHandlersTest, ExpectedFailuresAreAnsweredAsTextAndAFailedPushKeepsTheCommit) {
  EXPECT_EQ(push({}), "Error: No path provided");
  EXPECT_EQ(push({{"path", (dir_.path() / "gone").string()}}), "Error: Directory not found: " + (dir_.path() / "gone").string());

  // Another user's repository: git http-backend is never reached, the fake refuses with 403.
  create_repo("theirs", kOtherToken);
  const fs::path dir = site();
  git_out(dir, {"init", "-q", "-b", "main"});
  git_out(dir, {"remote", "add", "origin", web() + "/other/theirs.git"});
  halvo::testing::LogCapture log;
  const std::string refused = push({{"path", dir.string()}});
  EXPECT_THAT(refused, HasSubstr("Error pushing: "));
  EXPECT_THAT(refused, HasSubstr("403"));
  EXPECT_THAT(refused, Not(HasSubstr(kToken)));
  EXPECT_THAT(log.text(), Not(HasSubstr(kToken)));
  EXPECT_EQ(git_out(dir, {"log", "-1", "--format=%an"}), "Zarel");
  EXPECT_EQ(git_out(dir, {"remote", "get-url", "origin"}), web() + "/other/theirs.git");

  // A failure to read the token's user is raised, not answered.
  fake().admin("github/rate-limit", {{"exhausted", true}});
  EXPECT_THROW(push({{"path", site("limited").string()}}), std::runtime_error);
}

TEST_F(GithubHandlersTest, RepositoryListAsksForAtMostThirty) {
  create_repo("alpha");
  net::ClientRequest req;
  req.method = "POST";
  req.url = fake().url("github") + "/user/repos";
  req.headers.set("Authorization", std::string("Bearer ") + kToken);
  req.body = R"({"name":"beta","private":true,"description":"The shop"})";
  ASSERT_EQ(run_io(net::http_client().fetch(std::move(req))).status, 201);

  EXPECT_EQ(call(handle_github_list_repos, {{"limit", 100}}),
            "**Your repositories** (2):\n\n- **octo/beta** (private) — The shop\n- **octo/alpha** (public)");
  EXPECT_THAT(api_paths().back(), HasSubstr("/user/repos?sort=updated&per_page=30&direction=desc"));
  call(handle_github_list_repos, {});
  EXPECT_THAT(api_paths().back(), HasSubstr("per_page=10"));
  settings_.GITHUB_TOKEN = kOtherToken;
  EXPECT_EQ(call(handle_github_list_repos, {}), "No repositories found.");
}

TEST_F(GithubHandlersTest, WorkflowRunsOfTheTokenUsersRepository) {
  create_repo("site");
  json::array runs{
      json::object{{"id", 1}, {"name", "CI"}, {"status", "completed"}, {"conclusion", "failure"}, {"workflow_id", 7},
                   {"head_branch", "main"}, {"head_sha", "0123456789abcdef"}, {"run_started_at", "2026-12-01T10:00:00Z"},
                   {"html_url", "https://example.invalid/run/1"}},
      json::object{{"id", 2}, {"status", "in_progress"}, {"conclusion", nullptr}, {"workflow_id", 7}},
      json::object{{"id", 3}, {"name", "Deploy"}, {"status", "completed"}, {"conclusion", "cancelled"}, {"workflow_id", 8},
                   {"head_branch", "main"}, {"head_sha", "fedcba9876543210"}},
  };
  fake().admin("github/runs", {{"repo", "octo/site"}, {"runs", runs},
                               {"workflows", json::array{json::object{{"id", 7}, {"path", ".github/workflows/ci.yml"}}}}});
  const std::string all = call(handle_github_actions_status, {{"repo", "site"}});
  EXPECT_THAT(api_paths().back(), HasSubstr("/repos/octo/site/actions/runs?per_page=5"));
  EXPECT_EQ(all,
            "**GitHub Actions — octo/site** (3 runs):\n\n"
            "❌ **CI** — completed (failure)\n"
            "   Branch: `main` | Commit: `0123456` | Started: 2026-12-01T10:00:00Z\n"
            "   https://example.invalid/run/1\n\n"
            "🔄 **Unknown** — in_progress\n"
            "   Branch: `?` | Commit: `?` | Started: \n\n"
            "⚪ **Deploy** — completed (cancelled)\n"
            "   Branch: `main` | Commit: `fedcba9` | Started: \n");
  EXPECT_THAT(call(handle_github_actions_status, {{"repo", "octo/site"}, {"workflow", "ci.yml"}, {"status", "in_progress"}}),
              HasSubstr("(1 run):"));
  EXPECT_THAT(api_paths().back(), HasSubstr("/repos/octo/site/actions/workflows/ci.yml/runs?per_page=5&status=in_progress"));
  struct Case {
    json::object args;
    std::string answer;
  };
  const std::vector<Case> cases{
      {{}, "Error: repo is required"},
      {{{"repo", "octo/site"}, {"status", "queued"}}, "No workflow runs found in **octo/site** with status `queued`."},
      {{{"repo", "octo/site"}, {"workflow", "none.yml"}}, "Repository or workflow not found: octo/site / none.yml"},
      {{{"repo", "octo/gone"}}, "Repository or workflow not found: octo/gone"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(handle_github_actions_status, c.args), c.answer) << json::serialize(c.args);
}

TEST_F(GithubHandlersTest, RepositoryStatusAndPullRequests) {
  const fs::path dir = site();
  push({{"path", dir.string()}});
  EXPECT_EQ(call(handle_github_repo_status, {{"repo", "site"}}),
            "**octo/site** (public)\nDefault branch: `main`\nStars: 0 | Forks: 0\n\n**Branches** (1): `main`\n\n"
            "No open pull requests.\n\n" +
                web() + "/octo/site");
  EXPECT_EQ(call(handle_github_repo_status, {{"repo", "octo/nope"}}), "Repository not found: octo/nope");

  // A branch with nothing beyond main: GitHub's 422 comes back as text.
  git_out(dir, {"checkout", "-q", "-b", "feature"});
  push({{"path", dir.string()}});
  const std::string empty = call(handle_github_create_pr, {{"path", dir.string()}, {"title", "Nothing"}});
  EXPECT_THAT(empty, HasSubstr("Error creating PR: 422 — "));
  EXPECT_THAT(empty, HasSubstr("No commits between main and feature"));

  std::ofstream(dir / "about.html") << "about\n";
  push({{"path", dir.string()}, {"message", "About page"}});
  EXPECT_EQ(call(handle_github_create_pr, {{"path", dir.string()}, {"title", "About"}, {"body", "A page"}}),
            "PR #1 created: " + web() + "/octo/site/pull/1");
  EXPECT_THAT(call(handle_github_repo_status, {{"repo", "octo/site"}}),
              HasSubstr("**Branches** (2): `feature`, `main`\n\n**Open PRs** (1):\n- #1 About (`feature` → `main`)\n\n"));
  EXPECT_EQ(call(handle_github_create_pr, {{"path", dir.string()}}), "Error: path and title are required");
  EXPECT_EQ(call(handle_github_create_pr, {{"path", site("plain").string()}, {"title", "T"}}),
            "Error: No GitHub remote found. Push the repo first with github_push.");
}

TEST_F(GithubHandlersTest, AnExhaustedRateLimitIsRaisedWithTheStatusAndNoToken) {
  fake().admin("github/rate-limit", {{"exhausted", true}});
  for (auto handler : {handle_github_list_repos, handle_github_repo_status, handle_github_actions_status}) {
    try {
      call(handler, {{"repo", "octo/site"}});
      ADD_FAILURE() << "no error raised";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr("403"));
      EXPECT_THAT(e.what(), HasSubstr("API rate limit exceeded"));
      EXPECT_THAT(e.what(), Not(HasSubstr(kToken)));
    }
  }
}

TEST(GithubSlug, OfRemoteUrls) {
  struct Case {
    std::string url;
    std::optional<std::string> slug;
  };
  const std::vector<Case> cases{
      {"git@github.com:octo/site.git", "octo/site"},
      {"https://github.com/octo/site.git", "octo/site"},
      {"https://github.com/octo/site", "octo/site"},
      {"ssh://git@github.com/octo/site.git", "octo/site"},
      {"https://gitlab.com/octo/site.git", std::nullopt},
      {"https://github.com/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(github_slug_of_url(c.url, "github.com"), c.slug) << c.url;
}

TEST(GithubPushEnvironment, ScopesTheHeaderToGithubsWebAddress) {
  const auto env = github_push_environment("tok");
  ASSERT_EQ(env.size(), 3u);
  EXPECT_EQ(env[0], (std::pair<std::string, std::string>{"GIT_CONFIG_COUNT", "1"}));
  EXPECT_EQ(env[1].first, "GIT_CONFIG_KEY_0");
  EXPECT_EQ(env[1].second, "http." + apps::github_web_url() + "/.extraheader");
  EXPECT_EQ(env[2].second, "Authorization: Basic " + office::base64_encode("x-access-token:tok"));
}

}  // namespace
}  // namespace vexo::skills
