// The git routes on real repositories made with Debian's git, with a bare repository as the
// remote over file://.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "vexo/apps/git.h"
#include "vexo/config/child_env.h"
#include "vexo/routers/routers.h"
#include "vexo/routers/test_support.h"

namespace vexo::routers {
namespace {

namespace ts = test_support;
namespace fs = std::filesystem;
namespace json = boost::json;
using halvo::testing::read_file;
using halvo::testing::write_file;

// git itself, for what the test sets up and looks at.
apps::GitResult git(const fs::path& dir, std::vector<std::string> args, bool scoped = false) {
  // Each call has an io_context of its own. run() returns once the coroutine is finished, so
  // f.get() has its result at hand, and an exception from the coroutine is rethrown there.
  boost::asio::io_context io;
  apps::GitRun run;
  run.scoped = scoped;
  auto f = boost::asio::co_spawn(io, apps::run_git(dir, std::move(args), run), boost::asio::use_future);
  io.run();
  return f.get();
}

// Gives each test an application folder "app" without a repository, a HOME with a known git
// configuration, and an App that holds the applications router. Tests act through send() and use
// git() for set-up and for looking at the repository without the routes.
class GitRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::wipe_process_data();
    app_dir_ = config::settings().PROJECTS_DIR / "app";
    fs::create_directories(app_dir_);
    // A home of the test's own: git's identity and default branch come from its configuration.
    write_file(home_.path() / ".gitconfig",
               "[user]\n\tname = Ada\n\temail = ada@example.com\n[init]\n\tdefaultBranch = main\n");
    // The child environment belongs to the process and outlives the test, so the old HOME is kept
    // for TearDown. The new one must be in place before the first git child starts, or commits
    // would take their author from the machine's own configuration.
    saved_home_ = config::child_environment().get("HOME");
    config::set_child_variable("HOME", home_.path().string());
    app_.include(applications_router());
  }
  void TearDown() override {
    if (saved_home_) config::set_child_variable("HOME", *saved_home_);
  }
  // The target is appended as it stands, so it starts with "/" and may carry a query, as in
  // "/log?limit=5". An empty body object is sent as no body at all, not as "{}".
  ts::Reply send(std::string method, std::string target, const json::object& body = {}) {
    return ts::call(app_, std::move(method), "/api/applications/app/git" + target,
                    body.empty() ? std::string() : json::serialize(body));
  }
  // at() and as_string() throw on a reply without a string "detail", so a reply that was expected
  // to be an error but is not fails the test here.
  static std::string detail(const ts::Reply& r) { return std::string(r.json().at("detail").as_string()); }
  // The files are written before /init so that the initial commit holds them; what a test changes
  // later is then a change to a tracked file. A failed ASSERT leaves this helper, not the calling
  // test.
  void init_with(std::map<std::string, std::string> files) {
    for (const auto& [p, t] : files) write_file(app_dir_ / p, t);
    ASSERT_EQ(send("POST", "/init").json().at("status"), "initialized");
  }
  json::array status_files() {
    auto r = send("GET", "/status");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().at("files").as_array();
  }

  halvo::testing::TempDir home_{"vexo-git-home"};
  halvo::testing::TempDir remote_{"vexo-git-remote"};
  // The HOME in force before SetUp, empty if there was none.
  std::optional<std::string> saved_home_;
  fs::path app_dir_;
  net::App app_;
};

// Before /init the status route answers with its full shape and empty values instead of an error,
// while an application that does not exist is a 404.
TEST_F(GitRoutesTest, InitOnceAndStatusWithoutARepository) {
  EXPECT_EQ(send("GET", "/status").json(),
            json::parse(R"({"initialized":false,"branch":"","files":[],"has_remote":false,"ahead":0,"behind":0})"));
  init_with({{"a.txt", "a\n"}});
  // A second /init makes no commit: the log read below still has one entry, written under the name
  // from the test's .gitconfig.
  EXPECT_EQ(send("POST", "/init").json().at("status"), "already_initialized");
  const json::value log = send("GET", "/log").json();
  ASSERT_EQ(log.as_array().size(), 1U);
  EXPECT_EQ(log.at(0).at("message"), "Initial commit");
  EXPECT_EQ(log.at(0).at("author"), "Ada");
  EXPECT_EQ(ts::call(app_, "GET", "/api/applications/none/git/status").status, 404);
}

// Prepares one file for each kind of status and compares the answer as a set, so the order in
// which the route lists them does not matter.
TEST_F(GitRoutesTest, StatusListsEveryKindWithLineCountsAndUntracksIgnoredFiles) {
  init_with({{"a.txt", "1\n2\n"}, {"b.txt", "b\n"}, {"old.txt", "old\n"}, {"secret.log", "s\n"}});
  // Against "1\n2\n" the first line stays, "2" goes and "changed" and "more" come, which makes the
  // expected 2/1.
  write_file(app_dir_ / "a.txt", "1\nchanged\nmore\n");
  write_file(app_dir_ / "b.txt", "b\nstaged\n");
  // b.txt is staged with one new line and then gets another in the working tree, so it is listed
  // twice. Both entries expect 2/0, the count of the working tree against HEAD, not the single
  // line that each step added.
  git(app_dir_, {"add", "b.txt"});
  write_file(app_dir_ / "b.txt", "b\nstaged\nthen more\n");
  write_file(app_dir_ / "new.txt", "n\n");
  git(app_dir_, {"mv", "old.txt", "renamed.txt"});
  // secret.log is already committed when this rule arrives, and git goes on tracking a committed
  // file even if it is ignored. It is therefore the status request that has to take it out of the
  // index.
  write_file(app_dir_ / ".gitignore", "*.log\n");
  auto r = send("GET", "/status");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::object s = r.json().as_object();
  EXPECT_EQ(s.at("branch"), "main");
  EXPECT_EQ(s.at("has_remote"), false);
  // One string for each entry: path|status|staged or unstaged|added/removed. A rename shows both
  // names in its path, and untracked files count 0/0 although new.txt has a line.
  std::set<std::string> seen;
  for (const auto& f : s.at("files").as_array()) {
    seen.insert(std::string(f.at("path").as_string()) + "|" + std::string(f.at("status").as_string()) + "|" +
                (f.at("staged").as_bool() ? "staged" : "unstaged") + "|" + std::to_string(f.at("added_lines").as_int64()) +
                "/" + std::to_string(f.at("removed_lines").as_int64()));
  }
  EXPECT_EQ(seen, (std::set<std::string>{"a.txt|modified|unstaged|2/1", "b.txt|modified|staged|2/0",
                                         "b.txt|modified|unstaged|2/0", "old.txt -> renamed.txt|renamed|staged|0/0",
                                         "new.txt|untracked|unstaged|0/0", ".gitignore|untracked|unstaged|0/0"}));
  // Must follow the status request, which does the untracking. The file leaves the index but stays
  // on disk, and the set above has no entry for it.
  EXPECT_EQ(git(app_dir_, {"ls-files", "secret.log"}).out, "");
  EXPECT_TRUE(fs::exists(app_dir_ / "secret.log"));
}

// After a bare "git init" HEAD names main, but no ref exists until the first commit. The current
// branch is therefore "main" while the list of branches is empty.
TEST_F(GitRoutesTest, UnbornBranchAndRemotes) {
  write_file(app_dir_ / "x.txt", "x\n");
  git(app_dir_, {"init"});
  auto s = send("GET", "/status").json();
  EXPECT_EQ(s.at("branch"), "main");
  EXPECT_EQ(s.at("files"), json::parse(R"([{"path":"x.txt","status":"untracked","staged":false,"added_lines":0,"removed_lines":0}])"));
  EXPECT_EQ(s.at("has_remote"), false);
  // The address leads nowhere: has_remote turns true as soon as a remote is configured, whether or
  // not it can be reached.
  git(app_dir_, {"remote", "add", "origin", "file:///nowhere"});
  EXPECT_EQ(send("GET", "/status").json().at("has_remote"), true);
  EXPECT_EQ(send("GET", "/branches").json(), json::parse(R"({"current":"main","branches":[]})"));
}

// Follows one change from commit to remote and back. The steps build on each other: the remote
// must exist before the push, and the push must set the upstream before ahead, behind and pull
// mean anything.
TEST_F(GitRoutesTest, CommitsPushesAndRetriesANewBranchWithUpstream) {
  init_with({{"a.txt", "a\n"}});
  // Nothing has changed since /init, so git commit exits with an error. Git prints "nothing to
  // commit" on standard output, so the detail must carry that stream too, not just standard error.
  auto nothing = send("POST", "/commit", {{"message", "empty"}});
  EXPECT_EQ(nothing.status, 400);
  EXPECT_TRUE(detail(nothing).starts_with("git commit failed: ")) << detail(nothing);
  EXPECT_NE(detail(nothing).find("nothing to commit"), std::string::npos);

  const fs::path bare = remote_.path() / "site.git";
  // The remote is bare because git by default refuses a push to the branch that a non-bare
  // repository has checked out.
  git(remote_.path(), {"init", "--bare", bare.string()});
  auto remote = send("POST", "/remote", {{"url", "file://" + bare.string()}});
  ASSERT_EQ(remote.status, 200) << remote.body;
  EXPECT_EQ(remote.json(), json::value({{"status", "ok"}, {"remote", "origin"}, {"url", "file://" + bare.string()}}));
  EXPECT_EQ(send("GET", "/status").json().at("has_remote"), true);

  // The new branch has no upstream, and with git's defaults a plain push of it fails. The 200 from
  // /push below therefore needs the route to name the upstream itself.
  EXPECT_EQ(send("POST", "/checkout", {{"branch", "feature"}, {"create", true}}).json(),
            json::parse(R"({"status":"switched","branch":"feature"})"));
  write_file(app_dir_ / "a.txt", "a\nb\n");
  // "-n" is also an option of git commit. The message has to reach git as a value, and the subject
  // read from the remote below must still begin with it.
  auto commit = send("POST", "/commit", {{"message", "-n second"}, {"files", json::array{"a.txt"}}});
  ASSERT_EQ(commit.status, 200) << commit.body;
  auto push = send("POST", "/push");
  ASSERT_EQ(push.status, 200) << push.body;
  EXPECT_EQ(push.json().at("status"), "pushed");
  const fs::path bare_dir = bare;
  // Read in the bare repository, which shows that the commit arrived there. git log ends the
  // subject with a newline, and the expected text has none because the out field comes without it.
  EXPECT_EQ(git(bare_dir, {"log", "-1", "--format=%s", "feature"}).out, "-n second");
  const auto st = send("GET", "/status").json();
  EXPECT_EQ(st.at("ahead"), 0);
  EXPECT_EQ(st.at("behind"), 0);
  // Pull and fetch reach the same remote.
  EXPECT_EQ(send("POST", "/fetch?remote=origin").json().at("status"), "fetched");
  // A pull with rebase needs an upstream and no uncommitted changes to tracked files; the push and
  // the commit above provide both.
  EXPECT_EQ(send("POST", "/pull", {{"rebase", true}}).json().at("status"), "pulled");
  // A remote whose address names a command transport is refused by git.
  EXPECT_EQ(send("POST", "/remote", {{"url", "ext::sh -c touch% /tmp/vexo-pwned"}, {"remote_name", "evil"}}).json().at("status"),
            "remote_added");
  EXPECT_FALSE(fs::exists("/tmp/vexo-pwned"));
}

// A checkout may switch branches but must never restore a file or act on an option, since either
// could discard uncommitted work.
TEST_F(GitRoutesTest, CheckoutTakesOnlyBranchNames) {
  init_with({{"main.py", "print(1)\n"}});
  // The branch exists before the request, so "create" on an existing branch has to switch to it
  // instead of failing with git's "already exists".
  git(app_dir_, {"branch", "other"});
  EXPECT_EQ(send("POST", "/checkout", {{"branch", "other"}, {"create", true}}).json().at("status"), "switched");
  EXPECT_EQ(send("GET", "/branches").json(), json::parse(R"({"current":"other","branches":["main","other"]})"));
  // An uncommitted change as a probe: if "main.py" were taken as a path, git checkout would put
  // the committed print(1) back.
  write_file(app_dir_ / "main.py", "print(2)\n");
  // In turn: the name of a tracked file, an option that starts an orphan branch, the option that
  // forces a checkout, and a name git does not allow because ".." marks a range.
  for (const json::object& body : {json::object{{"branch", "main.py"}}, json::object{{"branch", "--orphan=x"}, {"create", true}},
                                   json::object{{"branch", "-f"}}, json::object{{"branch", "a..b"}}}) {
    auto r = send("POST", "/checkout", body);
    EXPECT_EQ(r.status, 400) << json::serialize(body);
    EXPECT_TRUE(detail(r).starts_with("git checkout failed: ")) << detail(r);
  }
  EXPECT_EQ(read_file(app_dir_ / "main.py"), "print(2)\n");
  // An orphan branch is not listed until it has a commit, so the current branch is checked as
  // well.
  EXPECT_EQ(git(app_dir_, {"branch", "--list", "x"}).out, "");
  EXPECT_EQ(send("GET", "/branches").json().at("current"), "other");
}

// The file "-n" runs through staging, unstaging and restoring to show that file names reach git as
// names, not as options.
TEST_F(GitRoutesTest, StagesRestoresAndStashesFilesByName) {
  init_with({{"t.txt", "t\n"}});
  // For git add "-n" means a dry run. Taken as an option it would stage nothing, and the listing
  // of the index below would be empty.
  write_file(app_dir_ / "-n", "dash\n");
  EXPECT_EQ(send("POST", "/stage", {{"files", json::array{"-n"}}}).json(), json::parse(R"({"status":"ok"})"));
  EXPECT_EQ(git(app_dir_, {"diff", "--cached", "--name-only"}).out, "-n");
  EXPECT_EQ(send("POST", "/stage", {{"files", json::array{"-n"}}, {"unstage", true}}).json().at("status"), "ok");
  EXPECT_EQ(git(app_dir_, {"diff", "--cached", "--name-only"}).out, "");
  auto missing = send("POST", "/stage", {{"files", json::array{"nope.txt"}}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_TRUE(detail(missing).starts_with("git stage failed for nope.txt: ")) << detail(missing);
  write_file(app_dir_ / "t.txt", "changed\n");
  // Restoring does two different things here: the tracked t.txt returns to its committed text,
  // while "-n", untracked again since the unstage, is deleted from disk.
  EXPECT_EQ(send("POST", "/restore", {{"files", json::array{"t.txt", "-n"}}}).status, 200);
  EXPECT_EQ(read_file(app_dir_ / "t.txt"), "t\n");
  EXPECT_FALSE(fs::exists(app_dir_ / "-n"));

  write_file(app_dir_ / "t.txt", "stashed\n");
  // No message is given, so the route supplies its own, which the list below finds as "Auto
  // stash". The list has to come before the pop, which removes the entry.
  EXPECT_EQ(send("POST", "/stash", {{"action", "push"}}).json().at("status"), "push");
  EXPECT_EQ(read_file(app_dir_ / "t.txt"), "t\n");
  EXPECT_NE(send("POST", "/stash", {{"action", "list"}}).json().at("output").as_string().find("Auto stash"), std::string::npos);
  EXPECT_EQ(send("POST", "/stash", {{"action", "pop"}}).json().at("status"), "pop");
  EXPECT_EQ(read_file(app_dir_ / "t.txt"), "stashed\n");
  // git itself knows "stash apply" and "reset --keep". The routes take a smaller set and answer
  // 400 with their own wording, which also names the accepted reset modes.
  auto apply = send("POST", "/stash", {{"action", "apply"}});
  EXPECT_EQ(apply.status, 400);
  EXPECT_EQ(detail(apply), "Invalid stash action: apply");
  auto keep = send("POST", "/reset", {{"hash", "HEAD"}, {"mode", "keep"}});
  EXPECT_EQ(keep.status, 400);
  EXPECT_EQ(detail(keep), "Invalid reset mode: keep. Must be one of ('soft', 'mixed', 'hard')");
}

// Works on two commits, the second with one modified, one added and one deleted file, and reads
// them back through the log, detail and diff routes before undoing them with revert and reset.
TEST_F(GitRoutesTest, HistoryDetailDiffsRevertAndReset) {
  init_with({{"a.txt", "one\n"}, {"gone.txt", "bye\n"}});
  write_file(app_dir_ / "a.txt", "one\ntwo\n");
  write_file(app_dir_ / "b.txt", "new\n");
  fs::remove(app_dir_ / "gone.txt");
  // Without a "files" list the commit takes in everything, including the new b.txt and the removal
  // of gone.txt.
  ASSERT_EQ(send("POST", "/commit", {{"message", "second"}}).status, 200);
  const json::value log = send("GET", "/log?limit=5").json();
  ASSERT_EQ(log.as_array().size(), 2U);
  EXPECT_EQ(log.at(0).at("message"), "second");
  EXPECT_EQ(send("GET", "/log?limit=1").json().as_array().size(), 1U);
  // The log is newest first: entry 0 is "second", entry 1 the initial commit.
  const std::string hash(log.at(0).at("hash").as_string());
  const std::string first(log.at(1).at("hash").as_string());

  const json::value detail_json = send("GET", "/log/" + hash).json();
  EXPECT_EQ(detail_json.at("short_hash"), log.at(0).at("short_hash"));
  EXPECT_EQ(detail_json.at("files"), json::parse(R"([{"path":"a.txt","status":"modified","added_lines":1,"removed_lines":0},)"
                                                 R"({"path":"b.txt","status":"added","added_lines":1,"removed_lines":0},)"
                                                 R"({"path":"gone.txt","status":"deleted","added_lines":0,"removed_lines":1}])"));
  // The initial commit has no parent, and its detail lists no files although it added two.
  EXPECT_EQ(send("GET", "/log/" + first).json().at("files"), json::array());
  // An unknown name and two options of git log; each must end as a 404 and not as a listing.
  for (const char* bad : {"nope", "--all", "-n1"}) EXPECT_EQ(send("GET", std::string("/log/") + bad).status, 404) << bad;

  // Content taken from a commit comes without its final newline: b.txt holds "new\n" and the
  // answer says "new".
  EXPECT_EQ(send("GET", "/log/" + hash + "/diff?path=b.txt").json(),
            json::parse(R"({"old_content":"","new_content":"new","is_new_file":true,"is_deleted":false})"));
  EXPECT_EQ(send("GET", "/log/" + hash + "/diff?path=gone.txt").json(),
            json::parse(R"({"old_content":"bye","new_content":"","is_new_file":false,"is_deleted":true})"));
  EXPECT_EQ(send("GET", "/log/" + hash + "/diff?path=a.txt").json().at("old_content"), "one");

  // The working tree against HEAD, inside the application only.
  write_file(app_dir_ / "a.txt", "one\ntwo\nthree\n");
  // The old side comes from git and lacks the final newline, while the new side is the file on
  // disk and keeps it.
  EXPECT_EQ(send("GET", "/diff?path=a.txt").json(),
            json::parse(R"({"old_content":"one\ntwo","new_content":"one\ntwo\nthree\n","is_new_file":false,"is_deleted":false})"));
  write_file(app_dir_ / "c.txt", "c");
  EXPECT_EQ(send("GET", "/diff?path=c.txt").json().at("is_new_file"), true);
  EXPECT_EQ(send("GET", "/diff?path=../x").status, 403);
  // git refuses a revert that would overwrite local changes, so a.txt goes back to its committed
  // text first.
  git(app_dir_, {"checkout", "--", "a.txt"});
  fs::remove(app_dir_ / "c.txt");

  auto revert = send("POST", "/revert", {{"hash", hash}});
  ASSERT_EQ(revert.status, 200) << revert.body;
  EXPECT_EQ(read_file(app_dir_ / "a.txt"), "one\n");
  EXPECT_EQ(send("GET", "/log").json().as_array().size(), 2U) << "the revert is not committed";
  // "--abort" is an option of git revert that ends a revert in progress. Given as a hash it has to
  // fail.
  EXPECT_EQ(send("POST", "/revert", {{"hash", "--abort"}}).status, 500);
  // The hard reset drops the second commit from the log, together with the uncommitted revert.
  auto reset = send("POST", "/reset", {{"hash", first}, {"mode", "hard"}});
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(send("GET", "/log").json().as_array().size(), 1U);
  EXPECT_EQ(read_file(app_dir_ / "gone.txt"), "bye\n");
}

}  // namespace
}  // namespace vexo::routers
