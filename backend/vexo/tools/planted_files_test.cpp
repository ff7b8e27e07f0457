// The file, search and document tools against a workspace holding what anyone may have put
// there: links leading out of the sandbox (dangling, to /etc/passwd, through a chain, to
// /dev/zero), a FIFO and a socket; arguments that look like ripgrep options; and the backend's
// own files in the data folder. Nothing outside the roots is read, created or changed, and no
// call waits on a special file (a FIFO opened for reading would hang the test).
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "process/spawn.h"
#include "testing/scoped_env.h"
#include "vexo/config/child_env.h"
#include "vexo/tools/search_tools.h"
#include "vexo/tools/test_support.h"

namespace vexo::tools {
namespace {

constexpr std::string_view kSecret = "SECRET-OUTSIDE-7f3a";

void make_socket(const fs::path& p) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(p.string().size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, p.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  ::close(fd);
}

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary folder is a root of the sandbox; it is moved to a folder of its own, so that
// `outside` (beside the data folder) is outside every root.
class PlantedFilesTest : public test_support::ToolWorkspaceTest {
 protected:
  PlantedFilesTest() : ToolWorkspaceTest({{"ALLOWED_DIRECTORIES", "/srv/vexo-data"}}) {
    fs::create_directories(dir_.path() / "tmp");
    fs::create_directories(outside_);
    fs::create_directories(ws_);
    std::ofstream(outside_ / "secret.txt") << kSecret << "\n";
    for (const char* ext : {".txt", ".pdf", ".png"}) {
      const std::string e = ext;
      fs::create_symlink(outside_ / ("missing" + e), ws_ / ("dangling" + e));
      fs::create_symlink("/etc/passwd", ws_ / ("passwd" + e));
      fs::create_symlink(ws_ / ("chain2" + e), ws_ / ("chain" + e));
      fs::create_symlink(outside_ / "secret.txt", ws_ / ("chain2" + e));
      fs::create_symlink("/dev/zero", ws_ / ("zero" + e));
      EXPECT_EQ(::mkfifo((ws_ / ("fifo" + e)).c_str(), 0600), 0);
      make_socket(ws_ / ("socket" + e));
    }
    std::ofstream(ws_ / "plain.txt") << "plain text\n";
  }

  std::string p(const std::string& name) const { return (ws_ / name).string(); }

  // Nothing outside the roots was created or changed.
  void expect_outside_untouched() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(outside_)) names.push_back(e.path().filename().string());
    EXPECT_THAT(names, testing::ElementsAre("secret.txt"));
    EXPECT_EQ(contents(outside_ / "secret.txt"), std::string(kSecret) + "\n");
  }

  halvo::testing::ScopedEnv tmpdir_{"TMPDIR", (dir_.path() / "tmp").string()};
  fs::path outside_ = dir_.path() / "outside";
  fs::path ws_ = settings_.WORKSPACE_DIR;
};

std::string denied(const std::string& path) {
  return "Error: Access denied: '" + path + "' is outside the allowed directories.";
}

TEST_F(PlantedFilesTest, FileToolsNeitherLeaveTheRootsNorWaitOnSpecialFiles) {
  const auto edits = json::array{json::object{{"old_text", "x"}, {"new_text", "y"}}};
  const auto not_regular = [](const std::string& path) { return "Error: Not a regular file: " + path; };
  // For each planted name: read_file, write_file, write_file appending, edit_file,
  // multi_edit_file.
  struct Case {
    const char* name;
    std::string read, write, append, edit;
  };
  const std::vector<Case> cases = {
      {"dangling.txt", "Error: File not found: " + p("dangling.txt"), not_regular(p("dangling.txt")),
       not_regular(p("dangling.txt")), "Error: File not found: " + p("dangling.txt")},
      {"passwd.txt", denied(p("passwd.txt")), denied(p("passwd.txt")), denied(p("passwd.txt")),
       denied(p("passwd.txt"))},
      {"chain.txt", denied(p("chain.txt")), denied(p("chain.txt")), denied(p("chain.txt")),
       denied(p("chain.txt"))},
      {"zero.txt", denied(p("zero.txt")), denied(p("zero.txt")), denied(p("zero.txt")), denied(p("zero.txt"))},
      {"fifo.txt", not_regular(p("fifo.txt")), not_regular(p("fifo.txt")), not_regular(p("fifo.txt")),
       not_regular(p("fifo.txt"))},
      {"socket.txt", not_regular(p("socket.txt")), not_regular(p("socket.txt")),
       not_regular(p("socket.txt")), not_regular(p("socket.txt"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = p(c.name);
    EXPECT_THAT(call("read_file", {{"path", path}}), StartsWith(c.read));
    EXPECT_THAT(call("write_file", {{"path", path}, {"content", "x"}}), StartsWith(c.write));
    EXPECT_THAT(call("write_file", {{"path", path}, {"content", "x"}, {"append", true}}), StartsWith(c.append));
    EXPECT_THAT(call("write_file", {{"path", path}, {"content", "x"}, {"mode", "append"}}), StartsWith(c.append));
    EXPECT_THAT(call("edit_file", {{"path", path}, {"old_text", "x"}, {"new_text", "y"}}), StartsWith(c.edit));
    EXPECT_THAT(call("multi_edit_file", {{"path", path}, {"edits", edits}}), StartsWith(c.edit));
    EXPECT_THAT(call("list_directory", {{"path", path}}), testing::AnyOf(StartsWith("Error: "), StartsWith("Error listing directory: ")));
  }
  // The planted entries are still what they were.
  EXPECT_TRUE(fs::is_symlink(ws_ / "dangling.txt"));
  EXPECT_TRUE(fs::is_fifo(ws_ / "fifo.txt"));
  EXPECT_TRUE(fs::is_socket(ws_ / "socket.txt"));
  expect_outside_untouched();

  // A link that stays inside the roots still leads where it points: the check resolved it.
  fs::create_directories(ws_ / "real");
  fs::create_directory_symlink(ws_ / "real", ws_ / "alias");
  EXPECT_EQ(call("write_file", {{"path", p("alias/new.txt")}, {"content", "x"}, {"append", true}}),
            "Successfully wrote 1 characters to " + p("alias/new.txt"));
  EXPECT_EQ(contents(ws_ / "real/new.txt"), "x");

  // A listing names the links without following them: no size of what they lead to.
  const auto listing = call("list_directory", {{"path", ws_.string()}, {"limit", 200}});
  EXPECT_THAT(listing, HasSubstr("\xF0\x9F\x93\x84 passwd.txt\n"));
  EXPECT_THAT(listing, HasSubstr("\xF0\x9F\x93\x84 plain.txt (11B)"));
  EXPECT_THAT(listing, HasSubstr("\xF0\x9F\x93\x84 fifo.txt\n"));

  // The documents: nothing read outside, nothing waited on.
  for (const char* name : {"dangling.pdf", "fifo.pdf", "socket.pdf"}) {
    EXPECT_EQ(call("read_document", {{"path", p(name)}}), "Error: Document not found: " + p(name)) << name;
  }
  for (const char* name : {"passwd.pdf", "chain.pdf", "zero.pdf"}) {
    EXPECT_THAT(call("read_document", {{"path", p(name)}}), StartsWith(denied(p(name)))) << name;
  }
  // The images likewise.
  EXPECT_EQ(call("read_image", {{"path", p("dangling.png")}}), "Error: Image not found: " + p("dangling.png"));
  for (const char* name : {"fifo.png", "socket.png"}) {
    EXPECT_EQ(call("read_image", {{"path", p(name)}}), "Error: Not a regular file: " + p(name)) << name;
  }
  for (const char* name : {"passwd.png", "chain.png", "zero.png"}) {
    EXPECT_THAT(call("read_image", {{"path", p(name)}}), StartsWith(denied(p(name)))) << name;
  }
  expect_outside_untouched();
}

// In full mode the roots are gone, but a device or FIFO is still no file to read or append to.
TEST_F(PlantedFilesTest, FullModeStillRefusesSpecialFiles) {
  settings_.FILESYSTEM_MODE = "full";
  for (const char* name : {"zero.txt", "fifo.txt", "socket.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call("read_file", {{"path", p(name)}}), "Error: Not a regular file: " + p(name));
    EXPECT_EQ(call("write_file", {{"path", p(name)}, {"content", "x"}, {"append", true}}),
              "Error: Not a regular file: " + p(name));
    EXPECT_EQ(call("edit_file", {{"path", p(name)}, {"old_text", "x"}, {"new_text", "y"}}),
              "Error: Not a regular file: " + p(name));
  }
  // A dangling link is not followed to create its target, in full mode either.
  EXPECT_EQ(call("write_file", {{"path", p("dangling.txt")}, {"content", "x"}, {"append", true}}),
            "Error: Not a regular file: " + p("dangling.txt"));
  expect_outside_untouched();
}

// The backend's database files and env files are no tool's to read or write, in either mode.
TEST_F(PlantedFilesTest, TheBackendsOwnFilesAreRefusedInEveryMode) {
  const fs::path data = settings_.DATA_DIR;
  std::ofstream(data / "vexo.db-wal") << "supabase_refresh_token=TOKEN";
  std::ofstream(data / ".env") << "OPENAI_API_KEY=sk-TOKEN";
  std::ofstream(data / "vexo.db") << "TOKEN";
  fs::create_symlink(data / "vexo.db-wal", ws_ / "wal-link.txt");
  for (const char* mode : {"restricted", "full"}) {
    settings_.FILESYSTEM_MODE = mode;
    for (const fs::path& f : {data / "vexo.db-wal", data / ".env", data / "vexo.db", data / "vexo.db-journal",
                              settings_.env_file_path()}) {
      SCOPED_TRACE(std::string(mode) + " " + f.string());
      const std::string refused = "Error: Access denied: '" + f.string() + "' is one of the backend's own files";
      EXPECT_THAT(call("read_file", {{"path", f.string()}}), StartsWith(refused));
      EXPECT_THAT(call("write_file", {{"path", f.string()}, {"content", "x"}, {"append", true}}),
                  StartsWith(refused));
      EXPECT_THAT(call("edit_file", {{"path", f.string()}, {"old_text", "TOKEN"}, {"new_text", "y"}}),
                  StartsWith(refused));
      EXPECT_THAT(call("read_document", {{"path", f.string()}}), StartsWith(refused));
      EXPECT_THAT(call("grep", {{"pattern", "TOKEN"}, {"path", f.string()}}), StartsWith(refused));
    }
    // Through a link, and in a search of the whole data folder, by ripgrep and by our walk.
    EXPECT_THAT(call("read_file", {{"path", p("wal-link.txt")}}), StartsWith("Error: Access denied: '"));
    for (const bool rg : {true, false}) {
      search_options().use_ripgrep = rg;
      EXPECT_EQ(call("grep", {{"pattern", "TOKEN"}, {"path", data.string()}}),
                "No matches for `TOKEN` in " + data.string())
          << mode << (rg ? " ripgrep" : " walk");
      EXPECT_THAT(call("glob_files", {{"pattern", "**/*"}, {"path", data.string()}}),
                  Not(HasSubstr("vexo.db")));
    }
    search_options() = SearchOptions{};
  }
  EXPECT_EQ(contents(data / "vexo.db-wal"), "supabase_refresh_token=TOKEN");
  EXPECT_FALSE(fs::exists(data / "vexo.db-journal"));
}

// The search tools over the planted workspace, with ripgrep and with ripgrep off the PATH.
class PlantedSearchTest : public PlantedFilesTest, public ::testing::WithParamInterface<bool> {
 protected:
  PlantedSearchTest() {
    if (!GetParam()) config::set_child_variable("PATH", (dir_.path() / "tmp").string());
    EXPECT_EQ(halvo::process::find_program("rg", config::child_environment().get("PATH").value_or(""))
                  .has_value(),
              GetParam());
  }
  ~PlantedSearchTest() override {
    if (!GetParam()) config::set_child_variable("PATH", saved_path_);
    fs::current_path(cwd_);
  }
  std::string saved_path_ = config::child_environment().get("PATH").value_or("");
  fs::path cwd_ = fs::current_path();
};

TEST_P(PlantedSearchTest, SearchesReadNothingOutsideAndWaitOnNothing) {
  for (const char* mode : {"content", "files", "count"}) {
    SCOPED_TRACE(mode);
    const auto found = call("grep", {{"pattern", "root|SECRET|plain"}, {"path", ws_.string()}, {"output_mode", mode}});
    EXPECT_THAT(found, HasSubstr("plain.txt"));
    EXPECT_THAT(found, Not(HasSubstr("SECRET")));
    EXPECT_THAT(found, Not(HasSubstr("root:")));
    for (const char* planted : {"passwd", "chain", "fifo", "socket", "zero", "dangling"}) {
      EXPECT_THAT(found, Not(HasSubstr(planted)));
    }
  }
  EXPECT_EQ(call("glob_files", {{"pattern", "**/*.txt"}, {"path", ws_.string()}}),
            "Found 1 file in " + ws_.string() + ":\n\nplain.txt");
  struct Case {
    const char* name;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"dangling.txt", "Error: Not a regular file: " + p("dangling.txt")},
      {"passwd.txt", denied(p("passwd.txt"))},
      {"chain.txt", denied(p("chain.txt"))},
      {"zero.txt", denied(p("zero.txt"))},
      {"fifo.txt", "Error: Not a regular file: " + p("fifo.txt")},
      {"socket.txt", "Error: Not a regular file: " + p("socket.txt")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(call("grep", {{"pattern", "x"}, {"path", p(c.name)}}), StartsWith(c.want));
    EXPECT_THAT(call("glob_files", {{"pattern", "*"}, {"path", p(c.name)}}), StartsWith(c.want));
  }
  expect_outside_untouched();
}

// A path and a pattern that read like ripgrep options are searched for as written: `--pre=sh`
// would otherwise run every file of the folder through the shell.
TEST_P(PlantedSearchTest, OptionLikeArgumentsAreLiteral) {
  const fs::path folder = ws_ / "--pre=sh";
  const fs::path ran = dir_.path() / "ran";
  fs::create_directories(folder);
  std::ofstream(folder / "run.txt") << "touch " << ran.string() << "\n# --files\n";
  std::ofstream(ws_ / "other.txt") << "touch " << ran.string() << "\n# --files\n";
  fs::current_path(ws_);
  EXPECT_EQ(call("grep", {{"pattern", "--files"}, {"path", "--pre=sh"}}),
            "Found 1 match in 1 file:\n\nrun.txt:\n  L2: # --files\n");
  EXPECT_EQ(call("grep", {{"pattern", "--files"}, {"path", "--pre=sh"}, {"output_mode", "files"}}),
            "Found 1 file with matches:\n\nrun.txt");
  EXPECT_EQ(call("glob_files", {{"pattern", "--pre=sh"}, {"path", "--pre=sh"}}),
            "No files matching `--pre=sh` in --pre=sh");
  EXPECT_EQ(call("glob_files", {{"pattern", "*.txt"}, {"path", "--pre=sh"}}),
            "Found 1 file in --pre=sh:\n\nrun.txt");
  EXPECT_FALSE(fs::exists(ran));
}

INSTANTIATE_TEST_SUITE_P(RipgrepAndOffThePath, PlantedSearchTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "ripgrep" : "no_ripgrep"; });

}  // namespace
}  // namespace vexo::tools
