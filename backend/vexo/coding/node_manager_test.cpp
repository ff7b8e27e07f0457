/*
 * Exercises the node manager with shell scripts standing in for node and npm, a fake download host
 * and small tar archives written with libarchive. The fixture makes a new manager for each test
 * and swaps its hooks, so that the search path, free space, digests and limits are under the
 * test's control. Tests lay out files, run one of the manager's coroutines to its end with run_io,
 * then compare the NodeInfo, the PATH, the requests the host saw and what is left in the managed
 * folder. Detection is remembered by a manager, so a test that changes the files afterwards has to
 * call ensure_node or make a new manager.
 */
#include "vexo/coding/node_manager.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_downloads.h"
#include "vexo/agent/test_support.h"
#include "vexo/coding/node_archive.h"

namespace vexo::coding {
namespace {

namespace fs = std::filesystem;
using test_support::LogCapture;
using test_support::run_io;
using test_support::TempDir;
using test_support::write_file;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Both names are fixed to linux and x64, while the manager derives its own from uname, so the
// tests that install or look into the managed folder match only on such a machine.
constexpr const char* kArchive = "node-v22.14.0-linux-x64.tar.gz";
constexpr const char* kTop = "node-v22.14.0-linux-x64";

// One member of a crafted archive.
struct Member {
  std::string path;
  mode_t type = AE_IFREG;
  std::string content;  // a file's bytes, or a link's target
  mode_t perm = 0755;
  // When set, type is ignored and content names the link's target inside the archive.
  bool hard = false;
};

// Writes a gzip-compressed tar of `members`.
void write_tar(const fs::path& file, const std::vector<Member>& members) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.path.c_str());
    archive_entry_set_perm(e, m.perm);
    if (m.hard) {
      archive_entry_set_filetype(e, AE_IFREG);
      // A hard link carries no data of its own, so neither a size nor content is written for it.
      archive_entry_set_hardlink(e, m.content.c_str());
    } else {
      archive_entry_set_filetype(e, m.type);
      if (m.type == AE_IFLNK) archive_entry_set_symlink(e, m.content.c_str());
      // Major 1, minor 3 is the null device on Linux; the entry is only described in the archive,
      // and no device is made here.
      if (m.type == AE_IFCHR) archive_entry_set_rdev(e, makedev(1, 3));
      // The size goes into the header, ahead of the data, so it has to be set before
      // archive_write_header.
      if (m.type == AE_IFREG) archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
    }
    archive_write_header(a, e);
    if (m.type == AE_IFREG && !m.hard) archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// The release's layout in small: node and npx scripts, npm a link into lib.
std::vector<Member> release_members() {
  // The odd modes are deliberate inputs: node at 0644 lacks its execute bits, and npx at 06777
  // carries set-id and world-write bits. The download test checks what becomes of both.
  const std::string top = kTop;
  return {
      {top + "/", AE_IFDIR},
      {top + "/bin/", AE_IFDIR},
      {top + "/bin/node", AE_IFREG, "#!/bin/sh\necho v22.14.0\n", 0644},
      {top + "/lib/node_modules/npm/bin/npm-cli.js", AE_IFREG, "#!/bin/sh\necho 10.9.2\n", 0644},
      {top + "/bin/npm", AE_IFLNK, "../lib/node_modules/npm/bin/npm-cli.js"},
      {top + "/bin/npx", AE_IFREG, "#!/bin/sh\n", 06777},
      {top + "/README.md", AE_IFREG, "Node.js\n", 0644},
  };
}

// A fake program that prints `line` when asked for its version.
void fake_program(const fs::path& file, std::string_view line) {
  // The script ignores its arguments and prints the line for any call. The line stands in single
  // quotes, so it must not contain one itself.
  write_file(file, "#!/bin/sh\necho '" + std::string(line) + "'\n", 0755);
}

// Gives each test a scratch folder, a new manager and an environment that sees nothing of the
// machine's own node. Tests that loop over cases call SetUp themselves to get a manager that has
// not detected yet; the scratch folder stays the same across those calls, so files left by one
// case are still there for the next unless removed.
class NodeManagerTest : public ::testing::Test {
 protected:
  // One host serves the whole suite; SetUp resets it, so that mounts, rules and recorded requests
  // do not carry over.
  static void SetUpTestSuite() { host_ = new halvo::testing::FakeDownloads; }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }

  void SetUp() override {
    host_->reset();
    // Settings come before the manager, which reads DATA_DIR when it is made. The address ends in
    // a slash on purpose: the request path checked later shows that it is not doubled.
    test_support::install_test_settings(dir_ / "data", {{"NODE_DIST_URL", host_->base() + "/dist/"}});
    manager_ = &reset_node_manager();
    // PATH holds only the scratch folder "sys", so a real node on the machine cannot be found.
    env_ = halvo::process::Environment({"PATH=" + (dir_ / "sys").string(), "HOME=/nonexistent"});
    // Returns env_ as it is at the time of the call, so a test can still change a variable after
    // SetUp, as long as detection has not run.
    manager_->hooks().environment = [this] { return env_; };
    // 1 << 40 bytes are 1048576 MB, far above the 200 MB needed, so the machine's real free space
    // plays no part.
    manager_->hooks().free_bytes = [](const fs::path&) { return std::optional<std::uint64_t>(1ull << 40); };
  }
  // Replaces the manager whose environment hook captured this fixture, before the fixture is
  // destroyed.
  void TearDown() override { reset_node_manager(); }

  fs::path managed() const { return manager_->managed_dir(); }
  fs::path managed_bin() const { return managed() / kTop / "bin"; }
  // Puts the programs where detection looks for them, without any download; it needs both, or the
  // folder is passed over.
  void install_managed() {
    fake_program(managed_bin() / "node", "v22.14.0");
    fake_program(managed_bin() / "npm", "10.9.2");
  }
  void system_node(std::string_view version) {
    fake_program(dir_ / "sys" / "node", version);
    fake_program(dir_ / "sys" / "npm", "9.0.0");
  }
  // Serves `archive` as the release and puts its digest (or `digest`) in the table.
  void serve(const fs::path& archive, std::optional<std::string> digest = {}) {
    host_->mount(std::string("/dist/v22.14.0/") + kArchive, archive);
    // Without an explicit digest the table gets the crafted file's own, so the check passes; a
    // given digest lets a test force a mismatch.
    manager_->hooks().checksums[kArchive] = digest ? *digest : file_sha256(archive);
  }
  // The managed folder holds nothing but what a finished installation leaves.
  std::vector<std::string> managed_entries() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error_code, a folder that does not exist lists as empty, so the tests for leftovers
    // also hold when it was never created.
    for (const auto& e : fs::directory_iterator(managed(), ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  static inline halvo::testing::FakeDownloads* host_ = nullptr;
  TempDir dir_;
  NodeManager* manager_ = nullptr;
  halvo::process::Environment env_;
};

TEST(NodeVersions, MajorVersionAndPlatformNames) {
  EXPECT_EQ(node_major_version("v22.14.0"), 22);
  // Surrounding white space is trimmed, as the program's output ends in a newline.
  EXPECT_EQ(node_major_version(" 22.3.0\n"), 22);
  // Every leading "v" is stripped, not just one.
  EXPECT_EQ(node_major_version("vv18"), 18);
  EXPECT_EQ(node_major_version("abc"), std::nullopt);
  EXPECT_EQ(node_major_version(""), std::nullopt);
  EXPECT_EQ(node_platform("Linux", "x86_64"), std::make_pair(std::string("linux"), std::string("x64")));
  EXPECT_EQ(node_platform("Linux", "aarch64"), std::make_pair(std::string("linux"), std::string("arm64")));
  EXPECT_EQ(node_platform("Darwin", "arm64"), std::make_pair(std::string("darwin"), std::string("arm64")));
  // System and machine are mapped separately and without regard to case.
  EXPECT_EQ(node_platform("Darwin", "AMD64"), std::make_pair(std::string("darwin"), std::string("x64")));
  try {
    node_platform("FreeBSD", "x86_64");
    // Reached only if nothing was thrown.
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unsupported OS: freebsd");
  }
  try {
    node_platform("Linux", "riscv64");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unsupported architecture: riscv64");
  }
}

// Major 18 is below the minimum of 20, so the managed one wins although the system's is on the
// PATH, and its folder goes in front of the unchanged rest.
TEST_F(NodeManagerTest, AnOldSystemNodeGivesWayToTheManagedOne) {
  system_node("v18.19.0");
  install_managed();
  const auto info = run_io(manager_->get_info());
  EXPECT_EQ(info.status, "managed");
  EXPECT_EQ(info.source, "managed");
  EXPECT_EQ(info.version, "v22.14.0");
  EXPECT_EQ(info.node_path, (managed_bin() / "node").string());
  EXPECT_EQ(info.npm_path, (managed_bin() / "npm").string());
  const auto env = run_io(manager_->get_env());
  EXPECT_EQ(env.get("PATH"), managed_bin().string() + ":" + (dir_ / "sys").string());
}

// 20 is the lowest major version accepted, so this checks the boundary itself, with a newer
// shipped node present to show that the system's still comes first.
TEST_F(NodeManagerTest, ASystemNodeOfTwentyOrMoreIsPreferred) {
  system_node("v20.1.0");
  const fs::path res = dir_ / "resources";
  fake_program(res / "node" / "bin" / "node", "v22.0.0");
  fake_program(res / "node" / "bin" / "npm", "10.0.0");
  // Set before the first query, because detection reads the variable and its findings are then
  // kept.
  env_.set("HALVO_PHONE_RESOURCE_DIR", res.string());
  const auto info = run_io(manager_->get_info());
  EXPECT_EQ(info.status, "system");
  EXPECT_EQ(info.version, "v20.1.0");
  EXPECT_EQ(info.node_path, (dir_ / "sys" / "node").string());
  // With the system's node preferred, PATH stays exactly as it was.
  EXPECT_EQ(run_io(manager_->get_env()).get("PATH"), (dir_ / "sys").string());

  // Without the system's, the shipped one is used and put first.
  fs::remove(dir_ / "sys" / "node");
  // ensure_node is called because it detects again; get_info would still answer from the first
  // detection. The shipped node is found, so nothing is downloaded.
  const auto shipped = run_io(manager_->ensure_node());
  EXPECT_EQ(shipped.status, "bundled");
  EXPECT_EQ(shipped.version, "v22.0.0");
  EXPECT_EQ(run_io(manager_->get_env()).get("PATH"), (res / "node" / "bin").string() + ":" + (dir_ / "sys").string());
}

TEST_F(NodeManagerTest, VersionTextsDecideThePreference) {
  struct Case {
    const char* version;
    bool with_managed;
    const char* status;
  };
  const Case cases[] = {
      {"22.3.0", true, "system"},  // no leading "v": major 22
      {"abc", true, "managed"},    // unreadable: never preferred
      {"abc", false, "system"},    // but used when it is all there is
  };
  for (const auto& c : cases) {
    // A new manager for each case, since the previous one has already stored its findings.
    SetUp();
    system_node(c.version);
    if (c.with_managed) install_managed();
    EXPECT_EQ(run_io(manager_->get_info()).status, c.status) << c.version;
    EXPECT_TRUE(run_io(manager_->is_available()));
    // Both folders are cleared, so that the next case sees only the programs it lays out.
    fs::remove_all(dir_ / "sys");
    fs::remove_all(managed());
  }
}

TEST_F(NodeManagerTest, TooLittleSpaceDownloadsNothing) {
  // 150 << 20 bytes are exactly 150 MB, below the 200 needed, and the message shows the same
  // number.
  manager_->hooks().free_bytes = [](const fs::path&) { return std::optional<std::uint64_t>(150ull << 20); };
  LogCapture logs;
  const auto info = run_io(manager_->ensure_node());
  EXPECT_EQ(info.status, "error");
  EXPECT_EQ(info.error, "Insufficient disk space: 150MB free, need 200MB");
  EXPECT_TRUE(logs.contains("error: Failed to install Node.js: Insufficient disk space: 150MB free, need 200MB"));
  // The space check has to come before the first request, not after a partial download.
  EXPECT_TRUE(host_->requests().empty());
  EXPECT_FALSE(run_io(manager_->is_available()));
}

TEST_F(NodeManagerTest, ADownloadIsVerifiedUnpackedAndFound) {
  const fs::path tar = dir_ / "release.tar.gz";
  write_tar(tar, release_members());
  // Mounts the archive and enters its digest under the pinned name. The redirect rule set next
  // sends the request for that name on to the mirror path, where the same file is mounted again.
  serve(tar);
  // Through a redirect, as the distribution's mirrors answer.
  host_->rule("/dist/v22.14.0/" + std::string(kArchive), {{"redirect", "/mirror/" + std::string(kArchive)}});
  host_->mount("/mirror/" + std::string(kArchive), tar);
  LogCapture logs;
  const auto info = run_io(manager_->ensure_node());
  ASSERT_EQ(info.status, "managed") << info.error.value_or("");
  EXPECT_EQ(info.version, "v22.14.0");
  EXPECT_EQ(info.npm_path, (managed_bin() / "npm").string());
  EXPECT_TRUE(logs.contains("info: Checksum verified"));
  EXPECT_TRUE(logs.contains("info: Node.js installed: v22.14.0 at " + (managed_bin() / "node").string()));
  EXPECT_EQ(managed_entries(), std::vector<std::string>{kTop});  // no archive, no unpacking folder
  // The archive had node at 0644, so the execute bits were added after unpacking.
  EXPECT_EQ(halvo::testing::mode_of(managed_bin() / "node") & 0111, 0111u);
  EXPECT_EQ(halvo::testing::mode_of(managed_bin() / "npx"), 0755u);  // set-id and group/other write cleared
  // npm must remain a link, as its script lives under lib.
  EXPECT_TRUE(fs::is_symlink(managed_bin() / "npm"));
  const auto requests = host_->requests();
  // One request for the original path and one for the mirror.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].at("path"), boost::json::value("/dist/v22.14.0/" + std::string(kArchive)));

  // Found from now on, and nothing more is downloaded.
  host_->reset();
  // The host was reset just before, so its request list shows only what this second call does,
  // which must be nothing.
  EXPECT_EQ(run_io(manager_->ensure_node()).status, "managed");
  EXPECT_TRUE(host_->requests().empty());
}

TEST_F(NodeManagerTest, AnArchiveOfAnotherDigestIsRefused) {
  const fs::path tar = dir_ / "release.tar.gz";
  write_tar(tar, release_members());
  // Keeps the real release's digest in the table while serving the crafted archive, so the two
  // cannot agree.
  serve(tar, node_checksums().at(kArchive));
  const auto info = run_io(manager_->ensure_node());
  EXPECT_EQ(info.status, "error");
  EXPECT_THAT(info.error.value_or(""),
              MatchesRegex("Checksum mismatch: expected 9d94293253598809\\.\\.\\., got [0-9a-f]{16}\\.\\.\\."));
  // The message ends in 16 digits of the actual digest and three dots, hence the start 19
  // characters from the end.
  EXPECT_EQ(info.error->substr(info.error->size() - 19, 16), file_sha256(tar).substr(0, 16));
  EXPECT_TRUE(managed_entries().empty());
}

TEST_F(NodeManagerTest, DownloadFailuresLeaveNothing) {
  // No pinned digest: refused before any request.
  manager_->hooks().checksums.clear();
  auto info = run_io(manager_->ensure_node());
  EXPECT_EQ(info.error, "Download failed: no pinned checksum for " + std::string(kArchive));
  EXPECT_TRUE(host_->requests().empty());

  // The table is restored, so that the next attempt gets past the digest lookup and reaches the
  // host.
  manager_->hooks().checksums = node_checksums();
  info = run_io(manager_->ensure_node());  // nothing served there
  EXPECT_EQ(info.error, "Download failed: HTTP 404 Not Found");
  EXPECT_TRUE(managed_entries().empty());

  // A host that stops sending halfway: the wait is bounded and the part is removed.
  const fs::path tar = dir_ / "release.tar.gz";
  write_tar(tar, release_members());
  serve(tar);
  host_->rule("/dist/v22.14.0/" + std::string(kArchive), {{"stall", true}});
  // Shortened from the default of five minutes, so that the stalled transfer ends quickly. Only
  // the prefix of the message is compared below.
  manager_->hooks().download_timeout = std::chrono::milliseconds(200);
  info = run_io(manager_->ensure_node());
  EXPECT_THAT(info.error.value_or(""), StartsWith("Download failed: "));
  EXPECT_TRUE(managed_entries().empty());
}

TEST_F(NodeManagerTest, UnsafeArchivesAreRefusedWhole) {
  const std::string top = kTop;
  struct Case {
    const char* what;
    Member member;
  };
  const Case cases[] = {
      {"absolute path", {"/tmp/halvo-escape-test", AE_IFREG, "x"}},
      {"parent step", {top + "/../../escape", AE_IFREG, "x"}},
      {"link out", {top + "/bin/passwd", AE_IFLNK, "/etc/passwd"}},
      {"link climbing out", {top + "/lib/up", AE_IFLNK, "../../../.."}},
      {"hard link out", {top + "/bin/shadow", AE_IFREG, "/etc/passwd", 0644, true}},
      {"device", {top + "/dev-null", AE_IFCHR}},
      {"fifo", {top + "/pipe", AE_IFIFO}},
  };
  for (const auto& c : cases) {
    SetUp();
    auto members = release_members();
    // Placed fourth, after the two folders and node, so that some members are already unpacked
    // when the bad one is met. An empty managed folder then shows that these were removed too.
    members.insert(members.begin() + 3, c.member);
    const fs::path tar = dir_ / "bad.tar.gz";
    write_tar(tar, members);
    serve(tar);
    const auto info = run_io(manager_->ensure_node());
    EXPECT_EQ(info.status, "error") << c.what;
    // The refusal has to come from the member check; a digest mismatch or a failed download would
    // also give status "error".
    EXPECT_THAT(info.error.value_or(""), HasSubstr("refused archive member")) << c.what;
    EXPECT_TRUE(managed_entries().empty()) << c.what;
    EXPECT_FALSE(fs::exists("/tmp/halvo-escape-test")) << c.what;
    EXPECT_FALSE(fs::exists(dir_ / "escape")) << c.what;
  }

  // Over the size bound.
  SetUp();
  const fs::path tar = dir_ / "big.tar.gz";
  write_tar(tar, release_members());
  serve(tar);
  // The node script alone has 24 bytes, so the bound of 16 is passed early on.
  manager_->hooks().limits.max_bytes = 16;
  auto info = run_io(manager_->ensure_node());
  EXPECT_EQ(info.error, "archive unpacks to more than its bound");
  EXPECT_TRUE(managed_entries().empty());
  // Back to the defaults first, so that the byte bound does not stop the unpacking before the
  // member count does. The release has seven members, more than the three allowed.
  manager_->hooks().limits = {};
  manager_->hooks().limits.max_members = 3;
  info = run_io(manager_->ensure_node());
  EXPECT_EQ(info.error, "archive has more than 3 members");
  EXPECT_TRUE(managed_entries().empty());
}

TEST(NodeArchive, LinksThroughLinksAreResolvedOnDisk) {
  TempDir dir;
  // Each link reads as inside by its text, but the second climbs out through the first.
  write_tar(dir / "a.tar.gz", {{"a/b/c/", AE_IFDIR},
                               {"a/b/c/s", AE_IFLNK, "../../.."},
                               {"a/b/c/t", AE_IFLNK, "s/../../x"}});
  fs::create_directories(dir / "out");
  try {
    unpack_tar(dir / "a.tar.gz", dir / "out");
    ADD_FAILURE() << "unpacked";
  } catch (const std::runtime_error& e) {
    // By its text, t leads to a/b/x. On disk s already stands for "out", so the two further steps
    // up end above the test's folder. The error must name t, because s alone still points inside.
    EXPECT_THAT(e.what(), HasSubstr("a/b/c/t"));
  }
}

}  // namespace
}  // namespace vexo::coding
