/*
 * Runs the filesystem sandbox against real folders, links and FIFOs in a temporary tree. Tests of
 * the check build settings from a small environment map, pass paths through it and compare the
 * resolved path or the exact refusal text. Tests of the open helpers start from paths already
 * resolved and put links, devices or folders in the way, so the walk that follows no link is tried
 * without the check in front of it. HOME and TMPDIR are redirected before any settings are built,
 * since "~" and the temporary root depend on them.
 */
#include "vexo/security/sandbox.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

namespace vexo::security {
namespace {

namespace fs = std::filesystem;
using halvo::testing::ScopedEnv;

// A fixture tree in a temporary folder:
//   data/ (DATA_DIR, with workspace/ and workspace/documents), tmp/ (TMPDIR), allowed/
//   (ALLOWED_DIRECTORIES), outside/ with secret.txt, data2/ (a sibling named like a root),
//   home/ (HOME), and the link data/workspace/escape → outside.
class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // create_directories also makes the parents, so the first entry yields data, data/workspace
    // and data/workspace/documents.
    for (const char* d : {"data/workspace/documents", "tmp", "allowed", "outside", "data2", "home"})
      fs::create_directories(base_ / d);
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a test reads it.
    std::ofstream(base_ / "outside/secret.txt") << "secret";
    std::ofstream(base_ / "data/workspace/notes.txt") << "notes";
    fs::create_directory_symlink(base_ / "outside", base_ / "data/workspace/escape");
    // Held in optionals so that the overrides begin here and end in TearDown, while the tree they
    // point into still exists.
    tmpdir_.emplace("TMPDIR", (base_ / "tmp").string());
    home_.emplace("HOME", (base_ / "home").string());
  }
  void TearDown() override {
    tmpdir_.reset();
    home_.reset();
  }

  // The base map sets no FILESYSTEM_MODE, so tests that expect refusals rely on restricted being
  // the default.
  config::Settings settings(config::EnvMap extra = {}) const {
    config::EnvMap env = {{"HALVO_PHONE_DATA_PATH", (base_ / "data").string()},
                          {"ALLOWED_DIRECTORIES", (base_ / "allowed").string()}};
    // Assignment by key lets a test's entry replace a base entry as well as add a new one.
    for (auto& [k, v] : extra) env[k] = v;
    return config::Settings::build(env, base_ / "program");
  }

  // The refusal quotes the path as it was given, not as resolved, and names four roots in their
  // order. The ALLOWED_DIRECTORIES root is not in the text, although paths below it are accepted.
  std::string denied(const std::string& given) const {
    const auto d = base_ / "data";
    return "Access denied: '" + given +
           "' is outside the allowed directories. Allowed: " + (d / "workspace").string() + ", " +
           d.string() + ", " + (d / "workspace/documents").string() + ", " +
           (base_ / "tmp").string() +
           ". You can add more directories in Settings > Security, or switch to full access mode.";
  }

  halvo::testing::TempDir dir_{"vexo-sandbox"};
  // A reference into dir_, so dir_ must stay declared before it: members are initialized in
  // declaration order.
  const fs::path& base_ = dir_.path();
  std::optional<ScopedEnv> tmpdir_;
  std::optional<ScopedEnv> home_;
};

// Each case goes through both validate_path and is_path_allowed, so the two must agree on it.
TEST_F(SandboxTest, RestrictedModeVerdicts) {
  const auto s = settings();
  const auto b = base_.string();
  struct Case {
    std::string path;
    std::optional<fs::path> resolved;  // nullopt: refused
  };
  // In "data/workspace/missing/../../../outside" the three ".." take away missing, workspace and
  // data, which leaves outside. "data2" and "allowedx" begin with the text of a root but are other
  // components. "~/notes.md" is refused because HOME is not a root with these settings.
  const Case cases[] = {
      {b + "/data/workspace/notes.txt", base_ / "data/workspace/notes.txt"},
      {b + "/data/workspace/new/deeper.txt", base_ / "data/workspace/new/deeper.txt"},
      {b + "/data", base_ / "data"},
      {b + "/data/", base_ / "data"},
      {b + "/data/./x/../workspace", base_ / "data/workspace"},
      {b + "/tmp/scratch", base_ / "tmp/scratch"},
      {b + "/allowed/a/b", base_ / "allowed/a/b"},
      {b + "/outside/secret.txt", std::nullopt},
      {b + "/data/../outside/secret.txt", std::nullopt},
      {b + "/data/workspace/missing/../../../outside", std::nullopt},
      {b + "/data2/file", std::nullopt},
      {b + "/data2", std::nullopt},
      {b + "/allowedx", std::nullopt},
      {b + "/data/workspace/escape/secret.txt", std::nullopt},
      {b + "/data/workspace/escape", std::nullopt},
      {"~/notes.md", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.resolved) {
      EXPECT_EQ(validate_path(c.path, s), *c.resolved);
      EXPECT_TRUE(is_path_allowed(c.path, s));
    } else {
      // A try block rather than EXPECT_THROW, because the message has to be compared too.
      try {
        validate_path(c.path, s);
        ADD_FAILURE() << "accepted";
      } catch (const SandboxViolation& e) {
        EXPECT_EQ(std::string(e.what()), denied(c.path));
      }
      EXPECT_FALSE(is_path_allowed(c.path, s));
    }
  }
}

TEST_F(SandboxTest, FullModeReturnsTheResolvedPathUnchecked) {
  const auto s = settings({{"FILESYSTEM_MODE", "full"}});
  // Full mode still resolves: the link is followed and the caller gets the real target, the same
  // file that restricted mode refuses.
  EXPECT_EQ(validate_path((base_ / "data/workspace/escape/secret.txt").string(), s),
            base_ / "outside/secret.txt");
  EXPECT_EQ(validate_path("/etc/../etc/passwd", s), fs::path("/etc/passwd"));
  // An empty list here stands for no limit, not for nothing allowed.
  EXPECT_TRUE(get_allowed_roots(s).empty());
}

TEST_F(SandboxTest, TildeAndRelativePathsAreResolvedFirst) {
  EXPECT_EQ(resolve_path("~"), base_ / "home");
  EXPECT_EQ(resolve_path("~/x/y"), base_ / "home/x/y");
  // Only "~" alone or before a slash means the home folder; "~user" is an ordinary relative name.
  EXPECT_EQ(resolve_path("~user/x"), fs::current_path() / "~user/x");

  // Root entries are resolved like paths, so "~" makes HOME a root and "~/notes.md" now passes.
  auto s = settings({{"EXTRA_ALLOWED_DIRECTORIES", "~"}});
  EXPECT_EQ(validate_path("~/notes.md", s), base_ / "home/notes.md");

  // The current folder belongs to the whole process, so it is put back for later tests. EXPECT
  // checks carry on after a failure, so the restore is still reached unless something throws.
  const auto old = fs::current_path();
  fs::current_path(base_ / "data/workspace");
  const auto plain = settings();
  EXPECT_EQ(validate_path("notes.txt", plain), base_ / "data/workspace/notes.txt");
  EXPECT_FALSE(is_path_allowed("../../outside/secret.txt", plain));
  EXPECT_FALSE(is_path_allowed("escape/secret.txt", plain));
  fs::current_path(old);
}

TEST_F(SandboxTest, RootsAreResolvedAndKeptOnce) {
  fs::create_directory_symlink(base_ / "data", base_ / "data-link");
  // Spaces around an entry are trimmed and the empty entry between two commas is skipped. The link
  // resolves to data and "allowed/" to allowed, both already listed, so only /opt/nowhere is
  // added; a root need not exist.
  const auto s =
      settings({{"EXTRA_ALLOWED_DIRECTORIES",
                 " " + (base_ / "data").string() + " ,," + (base_ / "data-link").string() + "," +
                     (base_ / "allowed/").string() + ",/opt/nowhere"}});
  const std::vector<fs::path> want = {
      base_ / "data/workspace", base_ / "data", base_ / "data/workspace/documents", base_ / "tmp",
      base_ / "allowed",        "/opt/nowhere"};
  EXPECT_EQ(get_allowed_roots(s), want);
}

// "/data2" and "/dat" are the cases a plain text prefix comparison could get wrong. These are bare
// paths; no file has to exist.
TEST(IsWithin, ComparesWholeComponents) {
  EXPECT_TRUE(is_within("/data", "/data"));
  EXPECT_TRUE(is_within("/data/x", "/data"));
  EXPECT_TRUE(is_within("/data/x", "/"));
  EXPECT_FALSE(is_within("/data2", "/data"));
  EXPECT_FALSE(is_within("/dat", "/data"));
  EXPECT_FALSE(is_within("/", "/data"));
}

// Stops at end of file or at an error, and returns what was read until then. The descriptor stays
// with the caller.
std::string read_fd(int fd) {
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

TEST_F(SandboxTest, OpenValidatedOpensWhatWasChecked) {
  const auto s = settings();
  auto opened = open_validated((base_ / "data/workspace/notes.txt").string(), O_RDONLY, s);
  EXPECT_EQ(opened.path, base_ / "data/workspace/notes.txt");
  EXPECT_EQ(read_fd(opened.fd.get()), "notes");

  // O_EXCL makes the open fail if the file exists, so the mode checked below is the one given at
  // creation.
  auto created = open_validated((base_ / "data/workspace/new.txt").string(),
                                O_WRONLY | O_CREAT | O_EXCL, s, 0600);
  ASSERT_EQ(::write(created.fd.get(), "hi", 2), 2);
  EXPECT_EQ((fs::status(base_ / "data/workspace/new.txt").permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_THROW(open_validated((base_ / "data/workspace/escape/secret.txt").string(), O_RDONLY, s),
               SandboxViolation);
  EXPECT_FALSE(fs::exists(base_ / "outside/new.txt"));
  // The check accepts parts that do not exist yet, so this path passes it; the open then fails
  // because the parent folders are missing.
  EXPECT_THROW(
      open_validated((base_ / "data/workspace/no/such/dir.txt").string(), O_WRONLY | O_CREAT, s),
      std::system_error);
}

// What open_validated relies on: once a path has been checked, a link swapped into it
// (a folder replaced by a link, or a link planted at the file's name) is not followed.
TEST_F(SandboxTest, OpenNoFollowRefusesLinksAnywhereInThePath) {
  const auto checked_dir = base_ / "data/workspace/sub";
  fs::create_directories(checked_dir);
  std::ofstream(checked_dir / "f.txt") << "inside";
  // The temporary UniqueFd lives until the end of the full expression, so the descriptor is still
  // open while read_fd uses it.
  EXPECT_EQ(read_fd(open_no_follow(checked_dir / "f.txt", O_RDONLY).get()), "inside");

  // Swaps the folder for a link of the same name. f.txt is also created in outside, so following
  // the link would succeed and be noticed.
  fs::remove_all(checked_dir);
  fs::create_directory_symlink(base_ / "outside", checked_dir);
  std::ofstream(base_ / "outside/f.txt") << "outside";
  try {
    open_no_follow(checked_dir / "f.txt", O_RDONLY);
    ADD_FAILURE() << "followed a link";
  } catch (const std::system_error& e) {
    EXPECT_TRUE(e.code().value() == ELOOP || e.code().value() == ENOTDIR) << e.what();
  }

  fs::create_symlink(base_ / "outside/secret.txt", base_ / "data/workspace/planted.txt");
  try {
    // With O_TRUNC a followed link would empty secret.txt, which the read below would show.
    open_no_follow(base_ / "data/workspace/planted.txt", O_WRONLY | O_CREAT | O_TRUNC);
    ADD_FAILURE() << "followed a link";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ELOOP);
  }
  std::ifstream in(base_ / "outside/secret.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "secret");

  EXPECT_THROW(open_no_follow("relative/path", O_RDONLY), std::system_error);
  // The target exists, so the failure comes from the ".." in the path and not from a missing file.
  EXPECT_THROW(open_no_follow(base_ / "data/../outside/secret.txt", O_RDONLY), std::system_error);
}

// What the file tools open: a regular file, never through a link, never waiting on a FIFO.
TEST_F(SandboxTest, OpenRegularRefusesEverythingButARegularFile) {
  const auto ws = base_ / "data/workspace";
  ASSERT_EQ(::mkfifo((ws / "fifo").c_str(), 0600), 0);
  fs::create_symlink(base_ / "outside/missing.txt", ws / "dangling");
  fs::create_symlink("/dev/zero", ws / "zero");
  // Opening a FIFO for reading could wait for a writer, and creating through the dangling link
  // would make outside/missing.txt, which is checked after the loop.
  for (const char* name : {"fifo", "dangling", "zero"}) {
    for (const int flags : {O_RDONLY, O_WRONLY | O_APPEND, O_WRONLY | O_CREAT | O_APPEND}) {
      try {
        open_regular(ws / name, flags);
        ADD_FAILURE() << name << " opened";
      } catch (const NotRegularFile& e) {
        EXPECT_EQ(std::string(e.what()), "Not a regular file: " + (ws / name).string());
      }
    }
  }
  EXPECT_THROW(open_regular("/dev/null", O_RDONLY), NotRegularFile);
  EXPECT_FALSE(fs::exists(base_ / "outside/missing.txt"));
  // A folder is reported as a system_error with EISDIR, not as NotRegularFile, so callers have to
  // handle both.
  try {
    open_regular(ws, O_RDONLY);
    ADD_FAILURE() << "opened a folder";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EISDIR);
  }
  // Missing folders are made on request, each below the one opened before it.
  auto fd = open_regular(ws / "a/b/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600, true);
  EXPECT_TRUE(fs::is_regular_file(ws / "a/b/new.txt"));
  // The walk stops at the link, before "made" could be created behind it.
  EXPECT_THROW(open_regular(ws / "escape/made/x.txt", O_WRONLY | O_CREAT, 0600, true), std::system_error);
  EXPECT_FALSE(fs::exists(base_ / "outside/made"));
}

TEST_F(SandboxTest, TheBackendsOwnFilesAreRefusedInEveryMode) {
  for (const char* mode : {"restricted", "full"}) {
    const auto s = settings({{"FILESYSTEM_MODE", mode}});
    const auto d = base_ / "data";
    // The fixture creates none of these files: the refusal goes by resolved path, not by
    // existence.
    for (const fs::path& f : {d / "vexo.db", d / "vexo.db-wal", d / "vexo.db-shm", d / "vexo.db-journal",
                              d / "kessa.db-wal", d / "vexo-fts.db", d / ".env", s.env_file_path(),
                              base_ / "program/.env.electron"}) {
      SCOPED_TRACE(std::string(mode) + " " + f.string());
      try {
        validate_path(f.string(), s);
        ADD_FAILURE() << "allowed";
      } catch (const SandboxViolation& e) {
        EXPECT_EQ(std::string(e.what()), "Access denied: '" + f.string() +
                                             "' is one of the backend's own files (its database or env "
                                             "file), which the tools may not read or change.");
      }
    }
    // A link to one counts as the file; the folder and its other files stay open.
    std::ofstream(d / "vexo.db-wal") << "tokens";
    // The loop runs twice on one tree, so the link of the first pass has to go; remove does
    // nothing when there is none.
    fs::remove(d / "workspace/db-link");
    fs::create_symlink(d / "vexo.db-wal", d / "workspace/db-link");
    EXPECT_FALSE(is_path_allowed((d / "workspace/db-link").string(), s));
    EXPECT_FALSE(is_path_allowed((d / "workspace/../vexo.db").string(), s));
    // Near misses that must pass: the folder itself, a longer name, and the same name in another
    // folder.
    EXPECT_TRUE(is_path_allowed(d.string(), s));
    EXPECT_TRUE(is_path_allowed((d / "vexo.db.txt").string(), s));
    EXPECT_TRUE(is_path_allowed((d / "workspace/vexo.db").string(), s));
  }
}

}  // namespace
}  // namespace vexo::security
