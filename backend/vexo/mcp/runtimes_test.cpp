// The launchers' runtimes: commands redirected on a controlled search path, and the uv
// download from the fake download host (digests replaced in-process).
#include "vexo/mcp/runtimes.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/fake_downloads.h"
#include "vexo/coding/node_archive.h"
#include "vexo/mcp/mcp_client.h"
#include "vexo/mcp/test_support.h"

namespace vexo::mcp {
namespace {

namespace fs = std::filesystem;
using test_support::LogCapture;
using test_support::run_io;
using Words = std::vector<std::string>;

// The owner-execute bit makes the file count as a program on the search path; most callers only
// need it to be found, so the default body does nothing.
void make_program(const fs::path& file, const std::string& body = "#!/bin/sh\nexit 0\n") {
  fs::create_directories(file.parent_path());
  halvo::testing::write_file(file, body);
  fs::permissions(file, fs::perms::owner_all);
}

// When link is set, content is ignored: the member is written as a symbolic link with no data.
struct Member {
  std::string path;
  std::string content;
  std::string link;  // a symbolic link to this target instead of a file
};

// A gzip-compressed tar of the members.
void write_tar(const fs::path& file, const std::vector<Member>& members) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.path.c_str());
    if (m.link.empty()) {
      archive_entry_set_filetype(e, AE_IFREG);
      // No execute bit here, so the later permission check proves that unpacking adds it rather
      // than copying it from the archive.
      archive_entry_set_perm(e, 0644);
      // A tar header carries the size ahead of the data, so it must be set before
      // archive_write_header.
      archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
    } else {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_perm(e, 0777);
      archive_entry_set_symlink(e, m.link.c_str());
    }
    archive_write_header(a, e);
    if (m.link.empty()) archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the tar and the last compressed bytes, so the file is complete
  // before a caller takes its digest.
  archive_write_close(a);
  archive_write_free(a);
}

// Replaces the process-wide runtime hooks for one test: the search path is a private bin folder
// and the runtimes folder a temporary one, so nothing installed on the machine decides a result.
// SetUp keeps the former hooks and TearDown puts them back, which also drops the changes a test
// makes to the platform or checksums.
class RuntimesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::data_dir();
    saved_ = runtime_hooks();
    // Built anew at each call, so a test may change vars_ or the contents of bin_ after SetUp. A
    // PATH in vars_ would override bin_. The function captures this fixture, so it must not stay
    // in the global hooks after the test.
    runtime_hooks().environment = [this] {
      halvo::process::Environment env;
      env.set("PATH", bin_.string());
      for (const auto& [k, v] : vars_) env.set(k, v);
      return env;
    };
    runtime_hooks().runtimes_dir = dir_.path() / "runtimes";
  }
  void TearDown() override { runtime_hooks() = saved_; }

  test_support::TempDir dir_;
  // Initialised from dir_, so dir_ has to be declared before it.
  fs::path bin_ = dir_.path() / "bin";
  std::map<std::string, std::string> vars_;
  RuntimeHooks saved_;
};

// Each row gives the programs on the path, the variables, the command and the expected words. With
// only uvx present, "pipx run pkg --flag" becomes the full path of uvx, then "pkg --flag": the
// word "run" is dropped. With only uv, "uvx pkg" becomes "uv tool run pkg". A launcher that is
// itself on the path leaves the command untouched, bare name included.
TEST_F(RuntimesTest, LaunchersAreRedirectedToTheRuntimesAtHand) {
  // This folder is not on the search path, so its programs can be reached only through the
  // HALVO_PHONE_* variables.
  const fs::path other = dir_.path() / "x" / "bin";
  struct Case {
    std::vector<const char*> programs;  // in bin_
    std::map<std::string, std::string> vars;
    Words command;
    Words expected;
  };
  const std::string b = bin_.string() + "/";
  const Case cases[] = {
      {{"uvx"}, {}, {"pipx", "run", "pkg", "--flag"}, {b + "uvx", "pkg", "--flag"}},
      {{"uvx"}, {}, {"pipx", "pkg"}, {b + "uvx", "pkg"}},
      {{"uv"}, {}, {"uvx", "pkg"}, {b + "uv", "tool", "run", "pkg"}},
      {{"uv", "uvx"}, {}, {"uvx", "pkg"}, {"uvx", "pkg"}},
      {{"pipx", "uvx"}, {}, {"pipx", "run", "pkg"}, {"pipx", "run", "pkg"}},
      {{}, {{"HALVO_PHONE_UV_PATH", other.string() + "/uv"}}, {"uvx", "pkg"}, {other.string() + "/uv", "tool", "run", "pkg"}},
      {{}, {}, {"npx", "-y", "pkg"}, {"npx", "-y", "pkg"}},
      {{}, {{"HALVO_PHONE_NODE_PATH", other.string() + "/node"}}, {"npx", "-y", "pkg"}, {other.string() + "/npx", "-y", "pkg"}},
      {{"npx"}, {{"HALVO_PHONE_NODE_PATH", other.string() + "/node"}}, {"npx", "pkg"}, {"npx", "pkg"}},
      {{}, {}, {"python3", "-m", "srv"}, {"python3", "-m", "srv"}},
      {{}, {}, {}, {}},
  };
  make_program(other / "node");
  // The variable names node, while the expected command uses the npx in the same folder.
  make_program(other / "npx");
  make_program(other / "uv");
  for (const auto& c : cases) {
    // The folder is emptied for each row, or a launcher left by the row before would change the
    // choice.
    fs::remove_all(bin_);
    fs::create_directories(bin_);
    for (const char* p : c.programs) make_program(bin_ / p);
    vars_ = c.vars;
    EXPECT_EQ(run_io(_resolve_command(c.command)), c.expected) << (c.command.empty() ? "" : c.command[0]);
  }
}

TEST_F(RuntimesTest, AUvxCommandRunsThroughUv) {
  fs::create_directories(bin_);
  make_program(bin_ / "uv", "#!/bin/sh\n[ \"$1 $2 $3\" = \"tool run some-server\" ] || exit 9\nexec node '" +
                                std::string(HALVO_FAKE_MCP) + "'\n");
  MCPClient c("uvx", 10000);
  run_io(c.connect_stdio({"uvx", "some-server"}, std::nullopt));
  EXPECT_TRUE(c.connected());
  EXPECT_EQ(run_io(c.call_tool("echo", {{"message", "via uv"}})), "Echo: via uv");
  run_io(c.disconnect());
}

// The rows share one runtimes folder and their order matters: both failures come before the
// success, because an installed uv is used without another download and would hide them.
TEST_F(RuntimesTest, UvIsDownloadedCheckedAndUnpackedOnce) {
  halvo::testing::FakeDownloads host;
  vars_ = {{"UV_DOWNLOAD_URL", host.base()}};
  config::set_child_variable("UV_DOWNLOAD_URL", host.base());
  // A fixed platform keeps the asset name, and so the mounted path, the same on whatever machine
  // runs the test.
  runtime_hooks().platform = std::pair<std::string, std::string>{"Linux", "x86_64"};
  const std::string asset = "uv-x86_64-unknown-linux-gnu.tar.gz";
  const std::string path = "/astral-sh/uv/releases/download/0.7.2/" + asset;
  const fs::path target = dir_.path() / "runtimes" / "uv";

  struct Case {
    const char* what;
    std::vector<Member> members;
    bool right_digest;
    const char* logged;  // nullptr: installed
  };
  // The second archive holds a parent step, an absolute path and two links. All are skipped, so no
  // uv is written although the digest matches, and the failure is about extraction.
  const Case cases[] = {
      {"wrong digest", {{"uv-dir/uv", "real"}}, false, "warning: Failed to download uv: SHA-256 mismatch for "},
      {"unsafe members",
       {{"../uv", "up"}, {"/abs/uv", "abs"}, {"uv", "", "/bin/sh"}, {"uv-dir/uvx/", "", "x"}},
       true,
       "warning: Failed to download uv: Failed to extract uv binary"},
      {"good", {{"uv-dir/uv", "uv program"}, {"uv-dir/uvx", "uvx program"}, {"uv-dir/LICENSE", "text"}}, true, nullptr},
  };
  for (const auto& c : cases) {
    const fs::path tar = dir_.path() / (std::string(c.what) + ".tar.gz");
    write_tar(tar, c.members);
    // The archive is made during the test, so its digest is computed here and takes the place of
    // the pinned one.
    runtime_hooks().checksums[asset] = c.right_digest ? coding::file_sha256(tar) : std::string(64, '0');
    host.mount(path, tar);
    LogCapture logs;
    const auto prefix = run_io(ensure_uv());
    if (c.logged) {
      EXPECT_FALSE(prefix) << c.what;
      EXPECT_TRUE(logs.contains(c.logged)) << c.what << "\n" << logs.text();
      EXPECT_FALSE(fs::exists(target / "uv")) << c.what;
      EXPECT_FALSE(fs::exists(dir_.path() / "runtimes" / "uv" / ".." / "uv" / "uv")) << c.what;
      EXPECT_FALSE(fs::exists(dir_.path() / "uv")) << c.what;
      EXPECT_FALSE(fs::exists("/abs/uv")) << c.what;
      continue;
    }
    // An assertion that stops the test, since the prefix is dereferenced next.
    ASSERT_TRUE(prefix) << logs.text();
    EXPECT_EQ(*prefix, (Words{(target / "uv").string(), "tool", "run"}));
    EXPECT_TRUE(logs.contains("info: Downloading uv 0.7.2 from " + host.base() + path));
    EXPECT_TRUE(logs.contains("info: uv installed to " + (target / "uv").string()));
    EXPECT_EQ(halvo::testing::read_file(target / "uvx"), "uvx program");
    // Only the programs asked for are unpacked, even from an archive that passed its check.
    EXPECT_FALSE(fs::exists(target / "LICENSE"));
    for (const char* name : {"uv", "uvx"}) {
      EXPECT_NE(fs::status(target / name).permissions() & fs::perms::owner_exec, fs::perms::none) << name;
    }
  }
  // Once there, it is used without a request.
  host.reset();
  EXPECT_TRUE(run_io(ensure_uv()));
  EXPECT_TRUE(host.requests().empty());
  config::unset_child_variable("UV_DOWNLOAD_URL");
}

// Two refusals must come before the network is touched: a known asset without a pinned digest, and
// a system without an asset. The second message shows the names in lower case.
TEST_F(RuntimesTest, AssetsWithoutDigestOrPlatformAreRefusedBeforeAnyRequest) {
  halvo::testing::FakeDownloads host;
  config::set_child_variable("UV_DOWNLOAD_URL", host.base());
  const std::pair<std::pair<const char*, const char*>, const char*> cases[] = {
      {{"Windows", "AMD64"}, "no pinned SHA-256 for uv-x86_64-pc-windows-msvc.zip"},
      {{"Plan9", "mips"}, "Unsupported platform: plan9 mips"},
  };
  for (const auto& [platform, error] : cases) {
    runtime_hooks().platform = std::pair<std::string, std::string>{platform.first, platform.second};
    LogCapture logs;
    EXPECT_FALSE(run_io(ensure_uv()));
    EXPECT_TRUE(logs.contains(std::string("warning: Failed to download uv: ") + error)) << logs.text();
  }
  EXPECT_TRUE(host.requests().empty());
  config::unset_child_variable("UV_DOWNLOAD_URL");

  const std::tuple<const char*, const char*, const char*> assets[] = {
      {"Darwin", "arm64", "uv-aarch64-apple-darwin.tar.gz"},
      {"Darwin", "x86_64", "uv-x86_64-apple-darwin.tar.gz"},
      {"Linux", "aarch64", "uv-aarch64-unknown-linux-gnu.tar.gz"},
      {"Linux", "riscv64", "uv-x86_64-unknown-linux-gnu.tar.gz"},
      {"Windows", "ARM64", "uv-x86_64-pc-windows-msvc.zip"},
  };
  for (const auto& [sys, machine, asset] : assets) EXPECT_EQ(uv_asset(sys, machine), asset) << sys << machine;
}

}  // namespace
}  // namespace vexo::mcp
