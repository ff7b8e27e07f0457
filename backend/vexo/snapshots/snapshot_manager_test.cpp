// The snapshot store with the real git.
#include "vexo/snapshots/snapshot_manager.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "text/text.h"
#include "vexo/agent/test_support.h"
#include "vexo/config/child_env.h"
#include "vexo/services/process.h"

namespace vexo::snapshots {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_io;
using test_support::write_file;

// Runs the snapshot manager against real git in a temporary directory, then checks both the
// workspace files and the objects git stored. The fixture puts the workspace and the store side by
// side, installs test settings and initialises the store before each test body. snapshot() yields
// a tree hash, which the tests hand to revert_to for a restore, or to entries() and store_git() to
// inspect what was recorded. Failures come from test_hook, which sees git's arguments first: it
// can return a made-up result, or edit the arguments and return nothing so that git runs.
class SnapshotStoreTest : public ::testing::Test {
 protected:
  SnapshotStoreTest()
      : ws(dir.path() / "workspace"),
        store(dir.path() / "data" / kSnapshotRepoName),
        manager(std::make_unique<SnapshotManager>(ws, store)) {
    test_support::install_test_settings(dir.path() / "data");
    run_io(manager->init_repo());
  }

  // git run on the store, for the checks.
  std::string store_git(const std::vector<std::string>& args) {
    // Both paths are passed explicitly because the workspace has no .git from which git could find
    // the store.
    std::vector<std::string> argv = {"git", "--git-dir", store.string(), "--work-tree", ws.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = services::run_command(argv, std::chrono::seconds(30), ws, {true, std::nullopt});
    // The exit code is dropped, so callers judge by the text alone. Trimming removes the final
    // newline, so entries() gets a last line without one.
    return halvo::text::trimmed(r.output);
  }
  std::string snapshot() {
    auto hash = run_io(manager->take_snapshot());
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. A missing hash is recorded as a failure and comes back as an empty string.
    EXPECT_TRUE(hash.has_value());
    return hash.value_or("");
  }
  // "mode path" of every entry of a tree, recursively.
  std::vector<std::string> entries(const std::string& tree) {
    std::vector<std::string> out;
    std::string listing = store_git({"ls-tree", "-r", "--format=%(objectmode) %(path)", tree});
    std::size_t at = 0;
    // For "100644 a.txt\n100644 b.txt" the first newline is at 12, so characters 0 to 11 are taken
    // and the scan resumes at 13; the second search finds no newline, takes the rest and stops. An
    // empty listing gives an empty vector.
    while (at < listing.size()) {
      auto nl = listing.find('\n', at);
      out.push_back(listing.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    return out;
  }

  // Declaration order matters: ws and store are built from dir's path and manager from both.
  // Destruction runs in reverse, so the manager is gone before the directory is.
  test_support::TempDir dir;
  fs::path ws;
  fs::path store;
  std::unique_ptr<SnapshotManager> manager;
};

TEST_F(SnapshotStoreTest, TheStoreLivesApartAndMakesNoCommit) {
  EXPECT_EQ(snapshot(), kEmptyTree);
  EXPECT_FALSE(fs::exists(ws / ".git"));
  EXPECT_TRUE(fs::exists(store / "HEAD"));
  // With --quiet, rev-parse prints nothing when HEAD names no commit. Together with the empty ref
  // list below, this shows that snapshots are bare tree objects which no ref keeps alive.
  EXPECT_EQ(store_git({"rev-parse", "--verify", "--quiet", "HEAD"}), "");
  EXPECT_EQ(store_git({"for-each-ref"}), "");
  // A second init changes nothing.
  run_io(manager->init_repo());
  EXPECT_EQ(snapshot(), kEmptyTree);
}

TEST_F(SnapshotStoreTest, RevertWritesRecordedFilesOnlyAndUnrevertUndoesItOnce) {
  write_file(ws / "a.txt", "one");
  write_file(ws / "gone.txt", "kept");
  write_file(ws / "dir" / "c.txt", "same");
  const std::string first = snapshot();
  write_file(ws / "a.txt", "two");
  fs::remove(ws / "gone.txt");
  write_file(ws / "later.txt", "new");

  const RestoreResult reverted = run_io(manager->revert_to(first));
  ASSERT_TRUE(reverted.ok) << reverted.error;
  auto changed = reverted.changed_files;
  std::sort(changed.begin(), changed.end());
  // dir/c.txt is in the snapshot too but still matches it, so it is not reported. The lists are
  // sorted first so that the test does not depend on their order.
  EXPECT_EQ(changed, (std::vector<std::string>{"a.txt", "gone.txt"}));
  EXPECT_EQ(read_file(ws / "a.txt"), "one");
  EXPECT_EQ(read_file(ws / "gone.txt"), "kept");
  EXPECT_EQ(read_file(ws / "later.txt"), "new");  // created later: left alone
  EXPECT_TRUE(manager->has_unrevert());

  const auto undone = run_io(manager->unrevert());
  ASSERT_TRUE(undone && undone->ok) << (undone ? undone->error : "none");
  changed = undone->changed_files;
  std::sort(changed.begin(), changed.end());
  // later.txt is listed although its content on disk never changed, so this list is wider than the
  // files whose bytes differ. gone.txt is absent because it did not exist when the revert began.
  EXPECT_EQ(changed, (std::vector<std::string>{"a.txt", "later.txt"}));
  EXPECT_EQ(read_file(ws / "a.txt"), "two");
  EXPECT_FALSE(manager->has_unrevert());
  // An empty optional means there was nothing to undo, as distinct from a result whose ok is
  // false.
  EXPECT_FALSE(run_io(manager->unrevert()).has_value());

  // A new manager on the same store (a restart) holds no undo, and old hashes still restore.
  manager = std::make_unique<SnapshotManager>(ws, store);
  EXPECT_FALSE(manager->has_unrevert());
  EXPECT_TRUE(run_io(manager->revert_to(first)).ok);
  EXPECT_EQ(read_file(ws / "a.txt"), "one");
}

TEST_F(SnapshotStoreTest, FilesComeBackByteForByte) {
  const struct {
    const char* path;
    // A std::string, not a C string, because blob.bin contains NUL bytes; its explicit length of 8
    // keeps the literal from ending at the first one.
    std::string bytes;
  } files[] = {
      {"crlf.txt", "line one\r\nline two\r\n"},
      {"lf.txt", "a\nb\n"},
      {"blob.bin", std::string("\x00\xff\r\n\x1a\x00zz", 8)},
      {"conv/text.txt", "plain\nlines\n"},
      {"enc/latin.txt", "caf\xe9\n"},
  };
  // These attributes ask git to convert: the first would check out LF files with CRLF, the second
  // would treat the .txt files as UTF-16. Both files stay in place through the snapshot and the
  // restore, so conversion has to be overridden in both directions.
  write_file(ws / "conv" / ".gitattributes", "* text eol=crlf\n");
  write_file(ws / "enc" / ".gitattributes", "*.txt text working-tree-encoding=UTF-16\n");
  for (const auto& f : files) write_file(ws / f.path, f.bytes);
  const std::string tree = snapshot();
  for (const auto& f : files) write_file(ws / f.path, "overwritten");
  ASSERT_TRUE(run_io(manager->revert_to(tree)).ok);
  for (const auto& f : files) EXPECT_EQ(read_file(ws / f.path), f.bytes) << f.path;
}

TEST_F(SnapshotStoreTest, DependencyFoldersIgnoredFilesAndNestedRepositoriesStayOut) {
  write_file(ws / "applications" / "site" / "index.js", "x");
  for (std::string_view folder : kExcludedFolders) {
    write_file(ws / "applications" / "site" / folder / "pkg.js", "dep");
  }
  write_file(ws / "top" / ".gitignore", "*.log\n");
  write_file(ws / "top" / "out.log", "noise");
  const fs::path nested = ws / "applications" / "repo";
  write_file(nested / "f.txt", "committed");
  // The nested repository needs a commit, because git records such a folder by its HEAD commit and
  // cannot add one that has none. The identity is given inline so that no user configuration is
  // required.
  const auto commit = services::run_command(
      {"sh", "-c",
       "git init -q && git add f.txt && git -c user.name=t -c user.email=t@t commit -q -m one"},
      std::chrono::seconds(30), nested);
  ASSERT_EQ(commit.exit_code, 0) << commit.output;

  const std::string tree = snapshot();
  const auto listed = entries(tree);
  // Mode 160000 is a link to a commit, so the nested repository appears as one entry without its
  // files. out.log is left out by the .gitignore beside it, while the .gitignore itself is
  // recorded.
  EXPECT_EQ(listed, (std::vector<std::string>{"160000 applications/repo", "100644 applications/site/index.js",
                                              "100644 top/.gitignore"}));
  // The nested repository's files are not restored.
  write_file(nested / "f.txt", "changed");
  ASSERT_TRUE(run_io(manager->revert_to(tree)).ok);
  EXPECT_EQ(read_file(nested / "f.txt"), "changed");
}

TEST_F(SnapshotStoreTest, TheUsersGitSettingsChangeNothing) {
  const auto saved_home = config::child_environment().get("HOME");
  const fs::path home = dir.path() / "home";
  // Either setting would show in the result if it were honoured: autocrlf would shorten the stored
  // file, and the ignore file would leave a.txt out of the tree.
  write_file(home / ".gitconfig", "[core]\n\tautocrlf = true\n\texcludesFile = " + (home / "ignore").string() +
                                      "\n");
  write_file(home / "ignore", "*.txt\n");
  config::set_child_variable("HOME", home.string());
  config::set_child_variable("GIT_DIR", (dir.path() / "elsewhere").string());
  config::set_child_variable("GIT_INDEX_FILE", (dir.path() / "other-index").string());
  write_file(ws / "a.txt", "x\r\n");
  const std::string tree = snapshot();
  // The variables are put back before the checks, so a failing expectation cannot leave them set
  // for later tests.
  config::unset_child_variable("GIT_DIR");
  config::unset_child_variable("GIT_INDEX_FILE");
  if (saved_home) {
    config::set_child_variable("HOME", *saved_home);
  } else {
    config::unset_child_variable("HOME");
  }
  EXPECT_EQ(entries(tree), std::vector<std::string>{"100644 a.txt"});
  // "x\r\n" is 3 bytes; with autocrlf applied it would be stored as "x\n", which is 2.
  EXPECT_EQ(store_git({"cat-file", "-s", tree + ":a.txt"}), "3");  // no line-ending conversion
  EXPECT_FALSE(fs::exists(dir.path() / "other-index"));
}

TEST_F(SnapshotStoreTest, ARevertWhoseCurrentStateCannotBeRecordedChangesNothing) {
  write_file(ws / "a.txt", "one");
  const std::string tree = snapshot();
  write_file(ws / "a.txt", "unrecorded work");
  // The hook fails every add, so the revert cannot record the current state. It must then stop
  // before writing files, because the unrecorded text would have no snapshot to come back from.
  manager->test_hook() = [](std::vector<std::string>& args) -> std::optional<apps::GitResult> {
    if (args.front() == "add") return apps::GitResult{128, "", "error: insufficient permission"};
    return std::nullopt;
  };
  const RestoreResult r = run_io(manager->revert_to(tree));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Revert failed: the current state could not be recorded");
  EXPECT_EQ(read_file(ws / "a.txt"), "unrecorded work");
  EXPECT_FALSE(manager->has_unrevert());
}

TEST_F(SnapshotStoreTest, ARestoreThatFailsHalfwayPutsTheCurrentStateBack) {
  write_file(ws / "a.txt", "one");
  write_file(ws / "b.txt", "deleted later");
  const std::string tree = snapshot();
  write_file(ws / "a.txt", "two");
  fs::remove(ws / "b.txt");
  // git writes a.txt and b.txt, then stops at a path it cannot write.
  manager->test_hook() = [once = true](std::vector<std::string>& args) mutable -> std::optional<apps::GitResult> {
    if (once && args.front() == "checkout-index") {
      once = false;
      args = {"checkout-index", "-f", "--", "a.txt", "b.txt", "missing"};
    }
    return std::nullopt;
  };
  const RestoreResult r = run_io(manager->revert_to(tree));
  manager->test_hook() = nullptr;
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error.starts_with("Revert failed: ")) << r.error;
  EXPECT_NE(r.error.find("missing"), std::string::npos) << r.error;
  EXPECT_EQ(read_file(ws / "a.txt"), "two");
  // b.txt was already deleted when the revert began, so putting the state back means removing the
  // copy the partial restore wrote, not just rewriting contents.
  EXPECT_FALSE(fs::exists(ws / "b.txt"));
  EXPECT_EQ(entries(snapshot()), std::vector<std::string>{"100644 a.txt"});
}

TEST_F(SnapshotStoreTest, AFailedUnrevertKeepsItsUndoSnapshotForAnotherTry) {
  write_file(ws / "a.txt", "one");
  const std::string tree = snapshot();
  write_file(ws / "a.txt", "two");
  ASSERT_TRUE(run_io(manager->revert_to(tree)).ok);
  manager->test_hook() = [once = true](std::vector<std::string>& args) mutable -> std::optional<apps::GitResult> {
    if (once && args.front() == "checkout-index") {
      once = false;
      // Returning a result here means git does not run, so the undo fails without touching a file.
      // The error text reappears after "Unrevert failed: " below.
      return apps::GitResult{1, "", "error: unable to create file a.txt: No space left on device"};
    }
    return std::nullopt;
  };
  const auto failed = run_io(manager->unrevert());
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->ok);
  EXPECT_EQ(failed->error, "Unrevert failed: error: unable to create file a.txt: No space left on device");
  EXPECT_TRUE(manager->has_unrevert());
  // The hook's flag is spent, so this attempt reaches git; only now that it has succeeded is the
  // undo snapshot given up.
  const auto retried = run_io(manager->unrevert());
  ASSERT_TRUE(retried && retried->ok);
  EXPECT_EQ(read_file(ws / "a.txt"), "two");
  EXPECT_FALSE(manager->has_unrevert());
}

TEST_F(SnapshotStoreTest, BadHashesAreRefusedAndAnUnknownTreeChangesNothing) {
  write_file(ws / "a.txt", "one");
  // In turn: not hexadecimal, hexadecimal but too short, empty, something git would read as an
  // option, and 65 digits, one more than a SHA-256 name.
  for (const char* bad : {"xyz", "abc", "", "--help", "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef0"}) {
    EXPECT_EQ(run_io(manager->revert_to(bad)).error, "No snapshot for this message") << bad;
  }
  // Forty hexadecimal digits are well formed, so this hash gets past the format check and fails
  // later with the other message.
  const RestoreResult r = run_io(manager->revert_to("deadbeefdeadbeefdeadbeefdeadbeefdeadbeef"));
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.error.starts_with("Revert failed: ")) << r.error;
  EXPECT_EQ(read_file(ws / "a.txt"), "one");
}

TEST_F(SnapshotStoreTest, AFolderReplacedByALinkOutsideIsRecreatedNotFollowed) {
  write_file(ws / "d" / "f.txt", "inside");
  const std::string tree = snapshot();
  fs::remove_all(ws / "d");
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  // Writing d/f.txt through this link would put the file in the outside folder, which is why that
  // folder must still be empty at the end.
  fs::create_directory_symlink(outside, ws / "d");
  ASSERT_TRUE(run_io(manager->revert_to(tree)).ok);
  EXPECT_FALSE(fs::is_symlink(ws / "d"));
  EXPECT_EQ(read_file(ws / "d" / "f.txt"), "inside");
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(SnapshotStoreTest, AStaleIndexLockDoesNotBlockTheNextSnapshot) {
  write_file(ws / "a.txt", "one");
  // Git refuses to update an index while index.lock exists, so one left by an interrupted run
  // would otherwise block every later snapshot.
  write_file(store / "index.lock", "");
  EXPECT_FALSE(snapshot().empty());
  EXPECT_FALSE(fs::exists(store / "index.lock"));
}

TEST_F(SnapshotStoreTest, ADeletedStoreStartsAgain) {
  write_file(ws / "a.txt", "one");
  snapshot();
  fs::remove_all(store);
  EXPECT_FALSE(snapshot().empty());
  // The test never calls init_repo again, so this file shows that taking a snapshot set the store
  // up anew.
  EXPECT_TRUE(fs::exists(store / "info" / "exclude"));
}

TEST_F(SnapshotStoreTest, CleanupPrunesOldUnreferencedSnapshotsAfterADay) {
  test_support::FakeWallClock clock;
  write_file(ws / "a.txt", "old");
  const std::string old_tree = snapshot();
  // Every object so far is ten days old.
  const auto ten_days_ago = fs::file_time_type::clock::now() - std::chrono::hours(240);
  for (const auto& e : fs::recursive_directory_iterator(store / "objects")) {
    // Git judges the age of loose objects by file modification time, which the fake clock does not
    // alter, so the files themselves are backdated.
    if (e.is_regular_file()) fs::last_write_time(e.path(), ten_days_ago);
  }
  write_file(ws / "a.txt", "new");
  const std::string new_tree = snapshot();  // within a day of the store's start: no pruning
  EXPECT_FALSE(store_git({"cat-file", "-t", old_tree}).empty());

  clock.advance(std::chrono::hours(25));
  write_file(ws / "a.txt", "newer");
  const std::string newest = snapshot();
  // Cleanup runs in the background after the snapshot returns, hence the polling. The check looks
  // for the word "tree" rather than empty output, since git may print an error for a missing
  // object.
  EXPECT_TRUE(run_io(test_support::eventually(
      [&] { return store_git({"cat-file", "-t", old_tree}).find("tree") == std::string::npos; })));
  // No ref holds this tree either; it survives because its objects are recent.
  EXPECT_EQ(store_git({"cat-file", "-t", new_tree}), "tree");
  EXPECT_EQ(store_git({"cat-file", "-t", newest}), "tree");
  // Waits for cleanup to finish, so that it is not still working in the store when the fixture
  // removes the directory.
  EXPECT_TRUE(run_io(test_support::eventually([&] { return !manager->cleaning_up(); })));
}

}  // namespace
}  // namespace vexo::snapshots
