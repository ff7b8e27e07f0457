/*
 * Runs the start-up path against real files and real child processes. The SpawnBackend tests lay
 * out temporary folders, put a small shell script in the backend's place, call spawn_backend,
 * collect the child with waitpid and then judge the result mostly by the start-up log, which shows
 * which road was taken and what the child received. Output from the child reaches that log through
 * detached reader threads, so a test must wait for their closing lines before it looks for that
 * output. The backend token is shared by the whole test process and stays the same from one start
 * to the next.
 */
#include "supervisor/launch.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "shell_state.h"
#include "supervisor/supervision.h"
#include "test_support.h"

namespace halvo::shell {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The map is captured by value, so the lookup stays valid after the argument is gone. A missing
// key gives nullopt and not an empty string, which lets a test tell an unset variable from an
// empty one.
fw::EnvLookup env_of(std::map<std::string, std::string> m) {
  return [m](std::string_view k) -> std::optional<std::string> {
    auto it = m.find(std::string(k));
    if (it == m.end()) return std::nullopt;
    return it->second;
  };
}

TEST(EnrichedPath, AddsExistingMissingFoldersInFront) {
  TempDir home;
  fs::create_directories(home / ".local/bin");
  const std::string local = (home / ".local/bin").native();
  // Whether /usr/local/bin and friends exist depends on the machine: build the expectation.
  std::string front;
  // The order here is the order expected in PATH, with ~/.local/bin after all three. On a machine
  // that has only /usr/local/bin, "/bin" must become "/usr/local/bin:<home>/.local/bin:/bin".
  for (std::string c : {"/usr/local/bin", "/usr/local/sbin", "/snap/bin"}) {
    if (fs::exists(c)) front += c + ":";
  }
  EXPECT_EQ(get_enriched_path(env_of({{"PATH", "/bin"}, {"HOME", home.path().native()}})),
            front + local + ":/bin");
  // Already present: unchanged.
  std::string all = "/usr/local/bin:/usr/local/sbin:/snap/bin:" + local + ":/bin";
  // Holds even where some of these folders do not exist: entries already in PATH are neither
  // removed nor moved.
  EXPECT_EQ(get_enriched_path(env_of({{"PATH", all}, {"HOME", home.path().native()}})), all);
  // No HOME: the fourth candidate is /.local/bin, normally absent.
  std::string no_home = get_enriched_path(env_of({{"PATH", "/bin"}}));
  // The dot keeps /usr/local/bin from matching this search.
  EXPECT_EQ(no_home.find("/.local/bin"), std::string::npos);
  // An unset PATH counts as empty.
  EXPECT_EQ(get_enriched_path(env_of({{"HOME", home.path().native()}})), front + local + ":");
}

TEST(CopyDirRecursive, NestedFilesModesAndOverwrite) {
  TempDir dir;
  write_file(dir / "src/a.txt", "a");
  write_file(dir / "src/sub/deeper/b.sh", "b", 0755);
  // The destination exists beforehand with an older a.txt, so the copy has to merge into a present
  // folder and replace the file.
  write_file(dir / "dst/a.txt", "old");
  ASSERT_TRUE(copy_dir_recursive(dir / "src", dir / "dst"));
  EXPECT_EQ(read_file(dir / "dst/a.txt"), "a");
  EXPECT_EQ(read_file(dir / "dst/sub/deeper/b.sh"), "b");
  // A lost execute bit would leave a copied script or program unable to start.
  EXPECT_EQ(testing::mode_of(dir / "dst/sub/deeper/b.sh"), 0755u);
  // A missing source must be reported as a failure and not pass as an empty copy.
  EXPECT_FALSE(copy_dir_recursive(dir / "missing", dir / "dst2"));
}

// A backend that reports what it was given, then exits.
constexpr const char* kReportingBackend = R"SH(#!/bin/sh
echo "pgid=$(cut -d' ' -f5 /proc/$$/stat) pid=$$ cwd=$(pwd)"
echo "port=$BACKEND_PORT host=$BACKEND_HOST token=$HALVO_PHONE_BACKEND_TOKEN"
echo "data=$HALVO_PHONE_DATA_PATH res=$HALVO_PHONE_RESOURCE_DIR env=${HALVO_PHONE_ENV_FILE-unset}"
echo "opencode=${OPENCODE_BINARY_PATH-unset} unbuffered=$HALVO_PHONE_UNBUFFERED"
printf 'bad \377 line\n'
echo "after the bad line"
echo "on stderr" >&2
)SH";

// Polls the log until it holds `closed_lines` pipe-closed markers, one per stream, so 2 means that
// standard output and standard error have both been drained. waitpid alone is not enough, because
// the reader threads may still be writing after the child is gone. Gives up after 500 rounds of 20
// ms, about 10 seconds, and returns the text so far, so the caller's own checks fail and can show
// it.
std::string wait_for_log(const fs::path& log, int closed_lines) {
  std::string text;
  for (int i = 0; i < 500; ++i) {
    text = read_file(log);
    size_t n = 0;
    for (size_t p = text.find("*** pipe closed"); p != std::string::npos;
         p = text.find("*** pipe closed", p + 1)) {
      ++n;
    }
    if (static_cast<int>(n) >= closed_lines) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return text;
}

TEST(SpawnBackend, PackagedRoadLogsSyncsSeedsAndCopiesOutput) {
  TempDir dir;
  const fs::path R = dir / "res";
  const fs::path A = dir / "appdata";
  // The onedir layout: the executable sits in a folder of its own name, main/main.
  write_file(R / "backend-bundle/main/main", kReportingBackend, 0755);
  write_file(R / ".env.electron", "HALVO_CLIENT_ID=cid\n");
  write_file(R / "data/seed.txt", "seed");
  write_file(R / "data/halvo_phone.db", "stale");
  write_file(A / "backend-startup.log", "previous run\n");

  auto child = spawn_backend(28001, R, A);
  ASSERT_TRUE(child);
  int status = 0;
  // Reaps the child as well; a pid other than the child's would mean it was not started by this
  // process.
  ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
  std::string log = wait_for_log(A / "backend-startup.log", 2);

  EXPECT_EQ(read_file(A / "backend-startup.prev.log"), "previous run\n");
  EXPECT_EQ(log.find("previous run"), std::string::npos);
  // Asking after the start still gives the token the child received, because it is made once and
  // then kept.
  const std::string token = ensure_backend_token();
  const fs::path exe = R / "backend-bundle/main/main";
  // The shell's lines, in order.
  std::vector<std::string> ordered = {
      "INFO Halvo Zadaz starting — resource_dir=\"" + R.native() + "\"",
      "INFO app_data_dir=\"" + A.native() + "\"",
      "INFO port=28001",
      "INFO Checking onedir: \"" + exe.native() + "\" exists=true",
      "INFO Found backend binary: \"" + exe.native() + "\"",
      "INFO First launch — creating \"" + (A / ".env").native() + "\" from template",
      "INFO Data dir: \"" + (A / "data").native() + "\"",
      "INFO HALVO_PHONE_ENV_FILE=\"" + (A / ".env").native() + "\"",
      "INFO Spawning backend process...",
      "INFO Backend started (PID: " + std::to_string(child->pid) + ")",
  };
  // Each search begins where the previous line was found, so the lines must come in this order
  // while other lines may stand between them.
  size_t at = 0;
  for (const auto& line : ordered) {
    size_t p = log.find(line, at);
    ASSERT_NE(p, std::string::npos) << line << "\n" << log;
    at = p;
  }
  // The search stops at the first layout that exists, so onefile is not even looked at.
  EXPECT_EQ(log.find("Checking onefile"), std::string::npos);
  // What the child saw.
  const std::string pid = std::to_string(child->pid);
  // A process group equal to the pid shows that the child leads its own group; kill_backend_for
  // relies on this when it signals the negative pid. The working folder must be the executable's
  // own.
  EXPECT_NE(log.find("[Backend stdout] pgid=" + pid + " pid=" + pid +
                     " cwd=" + (R / "backend-bundle/main").native()),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[Backend stdout] port=28001 host=127.0.0.1 token=" + token),
            std::string::npos);
  EXPECT_NE(log.find("[Backend stdout] data=" + (A / "data").native() + " res=" + R.native() +
                     " env=" + (A / ".env").native()),
            std::string::npos)
      << log;
  // The script prints "unset" only when the variable is absent altogether; an empty value would
  // print nothing. No opencode-bin folder exists in this layout.
  EXPECT_NE(log.find("[Backend stdout] opencode=unset unbuffered=1"), std::string::npos);
  // The script's line with the byte 0xFF is not valid UTF-8 and is dropped whole, while the next
  // check shows that reading goes on after it.
  EXPECT_EQ(log.find("] bad "), std::string::npos);
  EXPECT_NE(log.find("[Backend stdout] after the bad line"), std::string::npos);
  EXPECT_NE(log.find("[Backend stderr] on stderr"), std::string::npos);
  EXPECT_NE(log.find("[Backend stdout] *** pipe closed — backend process has exited ***"),
            std::string::npos);
  EXPECT_NE(log.find("[Backend stderr] *** pipe closed — backend process has exited ***"),
            std::string::npos);
  // Seeded data folder, without the stale database.
  EXPECT_EQ(read_file(A / "data/seed.txt"), "seed");
  EXPECT_FALSE(fs::exists(A / "data/halvo_phone.db"));
  EXPECT_EQ(read_file(A / ".env"), "HALVO_CLIENT_ID=cid\n");

  // A second start: the log rotates again, the existing data folder is left alone.
  fs::remove(A / "data/seed.txt");
  auto again = spawn_backend(28001, R, A);
  ASSERT_TRUE(again);
  ::waitpid(again->pid, &status, 0);
  // Two markers again and not four: the rotation has moved the first run's markers into the
  // previous log.
  std::string log2 = wait_for_log(A / "backend-startup.log", 2);
  EXPECT_NE(read_file(A / "backend-startup.prev.log").find("Backend started (PID: " + pid + ")"),
            std::string::npos);
  // The file deleted above would be back if an existing data folder were seeded again.
  EXPECT_FALSE(fs::exists(A / "data/seed.txt"));
  EXPECT_NE(log2.find("token=" + token), std::string::npos);
}

TEST(SpawnBackend, OnefileLayoutAndNoTemplate) {
  TempDir dir;
  const fs::path R = dir / "res";
  const fs::path A = dir / "appdata";
  // Here main is a plain file, so main/main cannot exist and the search has to go on to the
  // onefile layout.
  write_file(R / "backend-bundle/main", kReportingBackend, 0755);
  write_file(R / "opencode-bin/opencode-linux-x64/bin/opencode", "", 0755);
  auto child = spawn_backend(28002, R, A);
  ASSERT_TRUE(child);
  ::waitpid(child->pid, nullptr, 0);
  std::string log = wait_for_log(A / "backend-startup.log", 2);
  EXPECT_NE(log.find("exists=false"), std::string::npos);
  EXPECT_NE(log.find("INFO Checking onefile: \"" + (R / "backend-bundle/main").native() +
                     "\" exists=true"),
            std::string::npos);
  EXPECT_NE(log.find("ERROR No bundled .env.electron at \"" + (R / ".env.electron").native()),
            std::string::npos);
  // Without a template there is no env file to name, and the variable is left out rather than set
  // to an empty value.
  EXPECT_NE(log.find("env=unset"), std::string::npos) << log;
  EXPECT_NE(log.find("opencode=" + (R / "opencode-bin/opencode-linux-x64/bin/opencode").native()),
            std::string::npos);
  // The data folder is made even when the resources hold nothing to seed it with.
  EXPECT_TRUE(fs::is_directory(A / "data"));
}

TEST(SpawnBackend, BundleFolderWithoutExecutableFailsWithTheSystemError) {
  TempDir dir;
  const fs::path R = dir / "res";
  const fs::path A = dir / "appdata";
  // A folder stands where the onefile executable would be. It passes the existence check, but
  // executing a folder fails with EACCES, which gives the "Permission denied" below.
  fs::create_directories(R / "backend-bundle/main/lib");
  EXPECT_FALSE(spawn_backend(28003, R, A));
  std::string log = read_file(A / "backend-startup.log");
  EXPECT_NE(log.find("Found backend binary"), std::string::npos);
  EXPECT_NE(log.find("ERROR Failed to spawn backend: Permission denied"), std::string::npos) << log;
  // Once a bundled backend has been found, a failure to start it is final and does not lead to the
  // development backend.
  EXPECT_EQ(log.find("dev mode"), std::string::npos);
}

TEST(SpawnBackend, NoBinaryListsResourcesThenRunsTheDevelopmentBackend) {
  TempDir dir;
  const fs::path R = dir / "res";
  const fs::path A = dir / "appdata";
  write_file(R / "backend-bundle/readme.txt", "x");
  write_file(R / "other", "x");
  // The unusual exit code 3 proves that this very script ran.
  write_file(dir / "dev/main", "#!/bin/sh\nexit 3\n", 0755);
  ::setenv(std::string(kBackendBinEnv).c_str(), (dir / "dev/main").c_str(), 1);
  auto child = spawn_backend(28004, R, A);
  ::unsetenv(std::string(kBackendBinEnv).c_str());
  ASSERT_TRUE(child);
  int status = 0;
  ::waitpid(child->pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 3);
  // Only the shell's own lines are checked here, so there is no reader thread to wait for.
  std::string log = read_file(A / "backend-startup.log");
  EXPECT_NE(log.find("INFO backend-bundle/ contents: [\"readme.txt\"]"), std::string::npos) << log;
  EXPECT_NE(log.find("INFO Resource dir contents: ["), std::string::npos);
  EXPECT_NE(log.find("INFO No backend binary found in resources — falling back to dev mode"),
            std::string::npos);
  // The development road leaves the app data folder without an env file, although the folder is
  // known.
  EXPECT_FALSE(fs::exists(A / ".env"));
}

TEST(SpawnBackend, UnknownDirectoriesAndNoDevBinaryStartNothing) {
  TempDir dir;
  ::setenv(std::string(kBackendBinEnv).c_str(), (dir / "absent").c_str(), 1);
  ::testing::internal::CaptureStderr();
  // With no resource folder the outcome is told on standard error alone: no log is opened, and the
  // app data folder is not even created.
  EXPECT_FALSE(spawn_backend(28005, std::nullopt, dir / "appdata"));
  std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv(std::string(kBackendBinEnv).c_str());
  EXPECT_NE(err.find("[HalvoPhone] Backend executable not found at \"" + (dir / "absent").native()),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(dir / "appdata"));
}

}  // namespace
}  // namespace halvo::shell
