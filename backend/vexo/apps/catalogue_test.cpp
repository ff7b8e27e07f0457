/*
 * Tables of literal inputs cover the text parsers and port selection, while the probing and
 * file-reading tests use a real listening socket and a temporary folder. The table loops print the
 * input of a failing row, since all rows share one expectation. Nothing is shared between tests,
 * so they can run in any order.
 */
#include "vexo/apps/catalogue.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace vexo::apps {
namespace {

namespace fs = std::filesystem;
using halvo::testing::write_file;

TEST(RemoteSlug, TakesTheFirstLineNamingTheHost) {
  struct Case {
    std::string config;
    std::optional<std::string> slug;
  };
  // Only a final ".git" is cut, so "notes.git-archive.git" keeps its inner ".git", and trailing
  // blanks are not part of the name.
  for (const Case& c : std::vector<Case>{
           {"[remote \"origin\"]\n\turl = git@github.com:octo/site.git\n", "octo/site"},
           {"\turl = https://github.com/octo/notes.git-archive.git\n", "octo/notes.git-archive"},
           {"\turl = https://github.com/octo/plain  \n", "octo/plain"},
           // A line naming the host in neither form is passed over; the first that does decides.
           {"# github.com is nice\nurl = https://gitlab.com/a/b\nurl = https://github.com/o/first.git\n"
            "url = https://github.com/o/second\n", "o/first"},
           // The last occurrence on the line counts.
           {"url = https://github.com/mirror/github.com/o/r.git\n", "o/r"},
           {"url = https://gitlab.com/a/b.git\n", std::nullopt},
           {"", std::nullopt},
       }) {
    EXPECT_EQ(remote_slug(c.config, "github.com"), c.slug) << c.config;
  }
}

TEST(DevServer, CandidatePortsSkipTheSystemsOwnAndRepeats) {
  struct Case {
    TerminalView t;
    std::vector<int> ports;
  };
  // In the second row 3000 is kept, 18741 is the backend's own, the first URL repeats 3000, the
  // second adds 4000, example.com is not loop-back and the last URL has no port; the command then
  // adds 18805. The third row shows that one command port is taken, even after two blanks.
  for (const Case& c : std::vector<Case>{
           {{"app-x", "", "npm run dev", "running", {5173}, {"http://localhost:5173/"}}, {}},
           {{"", "", "next dev --port 18805", "running", {3000, 18741}, {"http://127.0.0.1:3000", "http://localhost:4000/x", "http://example.com:81/", "http://localhost/"}}, {3000, 4000, 18805}},
           {{"", "", "vite -p  5174 --port 9", "running", {}, {}}, {5174}},
           {{"", "", "serve -p 8000", "running", {8000}, {}}, {}},
       }) {
    EXPECT_EQ(candidate_ports(c.t), c.ports) << c.t.command;
  }
}

TEST(DevServer, OnlyARunningTerminalOfTheAppWithALivePortCounts) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so the system picks a free one; getsockname below reads it back.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const long long live = ntohs(a.sin_port);
  const fs::path projects = "/w/applications";
  // For "site" only the last row qualifies: the first is a folder that merely shares the prefix,
  // the second is stopped and the third names only an excluded port.
  const std::vector<TerminalView> terms = {
      {"other", "/w/applications/site-old", "", "running", {live}, {}},
      {"app-site", "", "", "stopped", {live}, {}},
      {"x", "/w/applications/site/", "", "running", {5173}, {}},
      {"y", "/w/applications/site", "", "running", {live}, {}},
  };
  const DevServerStatus s = dev_server_status("site", terms, projects);
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.port, live);
  EXPECT_EQ(s.url, "http://localhost:" + std::to_string(live));
  EXPECT_FALSE(dev_server_status("site-old", {terms[2]}, projects).running);
  // The socket still listens here, so a live port alone is not enough without a running terminal
  // of the application.
  EXPECT_FALSE(dev_server_status("site", {terms[0], terms[1], terms[2]}, projects).running);
  ::close(fd);
}

TEST(AppTools, AnyBadEntryEmptiesTheList) {
  halvo::testing::TempDir dir;
  const fs::path f = dir.path() / "vexo.tools.json";
  struct Case {
    std::string text;
    std::size_t tools;
  };
  // The second and third rows hold one good entry each and still expect 0, not 1.
  for (const Case& c : std::vector<Case>{
           {R"({"tools":[{"name":"a","js":"return 1","parameters":{"type":"object"}},{"name":"b","js":"x","description":"d"}]})", 2},
           {R"({"tools":[{"name":"a","js":"return 1"},{"name":"b"}]})", 0},
           {R"({"tools":[{"name":"a","js":"x"},"oops"]})", 0},
           {R"({"tools":{"name":"a"}})", 0},
           {R"({"other":1})", 0},
           {R"([{"name":"a","js":"x"}])", 0},
           {"not json", 0},
       }) {
    write_file(f, c.text);
    EXPECT_EQ(read_app_tools(dir.path()).size(), c.tools) << c.text;
  }
  // Parameters that are not an object are dropped without rejecting the tool, and a missing
  // description reads as empty text.
  write_file(f, R"({"tools":[{"name":"a","js":"return 1","parameters":{"type":"object"}},{"name":"b","js":"x","description":"d","parameters":[1]}]})");
  const auto tools = read_app_tools(dir.path());
  EXPECT_EQ(tools[0].description, "");
  EXPECT_EQ(tools[0].parameters, boost::json::object({{"type", "object"}}));
  EXPECT_EQ(tools[1].description, "d");
  EXPECT_FALSE(tools[1].parameters);
}

TEST(ModifiedTime, IsUtcTextWithMicrosecondsWhenAny) {
  using namespace std::chrono;
  // 1714564800 seconds after the epoch is noon UTC on 1 May 2024. A fraction is written with six
  // digits and left out when zero.
  const auto whole = file_clock::from_sys(sys_seconds(seconds(1714564800)));
  EXPECT_EQ(utc_text(whole), "2024-05-01T12:00:00Z");
  EXPECT_EQ(utc_text(whole + microseconds(500000)), "2024-05-01T12:00:00.500000Z");
}

}  // namespace
}  // namespace vexo::apps
