// The snapshot repository with the real git.
#include "vexo/services/snapshots.h"

#include <gtest/gtest.h>

#include "vexo/agent/test_support.h"
#include "vexo/services/process.h"

namespace vexo::snapshots {
namespace {

namespace fs = std::filesystem;
using test_support::run_io;

// Sets up the repository twice and counts commits: the second run must keep the first one's
// history and add nothing to it.
TEST(SnapshotManager, InitRepoIsIdempotent) {
  test_support::TempDir dir;
  auto& s = test_support::install_test_settings(dir.path() / "data",
                                                {{"WORKSPACE_DIR", (dir.path() / "ws").string()}});
  auto& m = get_snapshot_manager();
  ASSERT_TRUE(m.is_available());
  EXPECT_EQ(m.repo_dir(), s.DATA_DIR / ".vexo-snapshots");
  EXPECT_EQ(m.work_tree(), s.WORKSPACE_DIR);

  // The capture has to exist before init_repo runs, or the ready message would be missed.
  test_support::LogCapture logs;
  run_io(m.init_repo());
  EXPECT_TRUE(fs::is_directory(s.WORKSPACE_DIR));
  EXPECT_TRUE(fs::exists(m.repo_dir() / "HEAD"));
  // The repository lives apart from the work tree.
  EXPECT_FALSE(fs::exists(s.WORKSPACE_DIR / ".git"));
  EXPECT_TRUE(logs.contains("info: Snapshot manager ready"));
  // One commit exists right after setup, so HEAD resolves; git's closing newline is part of the
  // returned text.
  EXPECT_EQ(m.git({"rev-list", "--count", "HEAD"}), "1\n");

  run_io(m.init_repo());
  EXPECT_EQ(m.git({"rev-list", "--count", "HEAD"}), "1\n");
  EXPECT_EQ(m.git({"log", "--format=%s"}), "Initial snapshot\n");
}

TEST(SnapshotManager, AGitFailureCarriesGitsOutput) {
  test_support::TempDir dir;
  test_support::install_test_settings(dir.path() / "data");
  run_io(get_snapshot_manager().init_repo());
  try {
    // The ref does not exist, so git exits with 128 and the call must throw; reaching FAIL means
    // the error was swallowed.
    get_snapshot_manager().git({"rev-parse", "--verify", "no-such-ref"});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("git rev-parse failed (128)"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace vexo::snapshots
