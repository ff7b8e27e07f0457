// scaffold_website and open_website with fake node and npm: names, the collections files, the
// answers and markers, the registry and memory, and every early answer; the project tree, the
// configured port and the GitHub remote of the memory entry.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/log_capture.h"
#include "vexo/projects/registry.h"
#include "vexo/website/test_support.h"

namespace vexo::website {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using halvo::testing::read_file;
using halvo::testing::run_io;
using halvo::testing::run_io_until;
using halvo::testing::write_file;

// Adds nothing to the shared fixture; it gives these tests a suite name of their own.
class SiteToolsTest : public test_support::WebsiteTest {};

// One full run with a name that needs cleaning and two collections, checked in the answer, the
// terminal, the files, the registry and the memory. A second call with the cleaned name then has
// to be refused.
TEST_F(SiteToolsTest, ScaffoldsASiteWithCollectionsAndRunsIt) {
  fake_node();
  const std::string out = run(handle_scaffold_website,
                              json::object{{"project_name", "My Site!!"}, {"collections", json::array{"products", "orders"}}});
  const fs::path dir = projects_ / "my-site";
  const auto& t = terminals::get_terminal_manager().get_all_terminals().back();
  // Skips the seven characters of "--port " and takes five digits, which fits because the whole
  // port range has five-digit numbers.
  const std::string port = read_file(dir / "package.json").substr(read_file(dir / "package.json").find("--port ") + 7, 5);
  EXPECT_TRUE(out.starts_with("✅ Project **my-site** scaffolded at `" + dir.string() + "`\n")) << out;
  EXPECT_NE(out.find("📟 Dev server running in terminal **" + t->id + "** (name: my-site-dev)\n"), std::string::npos) << out;
  // Every address the server printed, but the preview is its own, not the telemetry page's.
  EXPECT_NE(out.find("🌐 URL: https://nextjs.org/telemetry, http://127.0.0.1:" + port + "\n\n🌐PREVIEW:http://127.0.0.1:" +
                     port + "🌐\n\n🔗PROJECT:my-site🔗\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("with collections: ['products', 'orders']."), std::string::npos) << out;
  EXPECT_NE(out.find("useCollection('products')"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("it breaks all Tailwind utilities (p-*, m-*, mx-auto).")) << out;
  // The path stands in quotes because the handler passes it through shell_word.
  EXPECT_EQ(t->command, "'" + (dir_.path() / "bin" / "npm").string() + "' run dev");
  EXPECT_EQ(t->sequence_id, "seq-site");
  EXPECT_EQ(t->working_dir, dir.string());
  EXPECT_EQ(agent_.project_id, "my-site");
  // The first recorded call has to be the install, with all its flags, ahead of the dev server's.
  EXPECT_EQ(calls().substr(0, calls().find('\n')), "npm install --ignore-scripts --no-audit --no-fund");
  // The title as written, the data layer, the seed line.
  EXPECT_NE(read_file(dir / "app" / "layout.jsx").find("My Site!!"), std::string::npos);
  EXPECT_EQ(read_file(dir / "data" / "seed.js"), "export default {\"products\": [], \"orders\": []};\n");
  EXPECT_NE(read_file(dir / "lib" / "db.js").find(R"(const COLLECTIONS = ["products", "orders"];)"), std::string::npos);
  EXPECT_TRUE(fs::exists(dir / "api" / "collections" / "handler.js"));
  const auto project = projects::get_project("my-site");
  ASSERT_TRUE(project.has_value());
  EXPECT_EQ(project->project_type, "nextjs");
  EXPECT_EQ(projects::get_project_metadata("my-site").at("collections"), json::array({"products", "orders"}));
  ASSERT_EQ(remembered_.size(), 1U);
  EXPECT_EQ(remembered_[0].key, "my-site");
  EXPECT_EQ(remembered_[0].category, "projects");
  // Compared whole, so the order of the lines counts as well as their content.
  EXPECT_EQ(remembered_[0].value, "Directory: " + dir.string() + "\nType: nextjs\nDev URL: http://127.0.0.1:" + port +
                                      "\nCollections: products, orders");

  // Again: refused, the folder untouched.
  const auto before = fs::last_write_time(dir / "package.json");
  EXPECT_EQ(run(handle_scaffold_website, json::object{{"project_name", "my-site"}}),
            "Error: project 'my-site' already exists at " + dir.string());
  // An unchanged write time shows that the refused call did not rewrite the file.
  EXPECT_EQ(fs::last_write_time(dir / "package.json"), before);
}

// Three names that all end up as my-website, each with a different behaviour of npm install:
// success, exit status 2, and one that does not finish.
TEST_F(SiteToolsTest, NamesCollectionsAndInstallFailures) {
  fake_node();
  struct Case {
    json::object args;
    std::string mode;  // of npm install
    std::string folder;
    std::string answer_start;
  };
  const std::string scaffolded = "Project scaffolded at " + (projects_ / "my-website").string();
  // "***" leaves nothing usable for a folder name and the empty name has nothing to begin with, so
  // both take the default; "my website" reaches the same folder by the ordinary conversion.
  for (const Case& c : std::vector<Case>{
           {{{"project_name", "***"}, {"collections", json::array{}}}, "", "my-website", "✅ Project **my-website**"},
           {{{"project_name", ""}}, "exit2", "my-website",
            scaffolded + " but npm install failed (exit 2):\nE404 not found"},
           {{{"project_name", "my website"}}, "hang", "my-website", scaffolded + " but npm install timed out (120s)."},
       }) {
    std::error_code ec;
    // The cases share one folder, and a folder left by the case before would be refused as an
    // existing project.
    fs::remove_all(projects_ / c.folder, ec);
    npm_mode(c.mode);
    // The hanging install gets a limit of 1.5 seconds so the test ends soon; the others keep two
    // minutes and finish long before.
    site_timings().install = std::chrono::milliseconds(c.mode == "hang" ? 1500 : 120'000);
    const std::string out = run(handle_scaffold_website, c.args);
    EXPECT_TRUE(out.starts_with(c.answer_start)) << out;
    // Holds for the failed installs as well: the written files stay.
    EXPECT_TRUE(fs::exists(projects_ / c.folder / "package.json")) << c.folder;
    // No collections: neither data layer is written, and no section is registered.
    EXPECT_FALSE(fs::exists(projects_ / c.folder / "lib" / "db.js"));
    EXPECT_FALSE(fs::exists(projects_ / c.folder / "api" / "collections" / "handler.js"));
    EXPECT_EQ(out.find("Database layer"), std::string::npos);
  }
  // The first case registered the project, so this reads a real record that has no such section.
  EXPECT_FALSE(projects::get_project_metadata("my-website").contains("collections"));
  // The install past its bound is ended with its group.
  const pid_t pid = std::stoi(read_file(dir_.path() / "npm.pid"));
  // Signal 0 delivers nothing and just asks whether the process exists. An ended child that has
  // not been waited for still exists, so this also needs it to be reaped. It polls because the end
  // may come shortly after the answer.
  EXPECT_TRUE(run_io_until([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(10)));
}

// Binds every port of the range on the loopback address, so that site_port finds none and throws.
// The error leaves the handler as an exception and not as answer text.
TEST_F(SiteToolsTest, NoFreePortWritesNothing) {
  fake_node();
  std::vector<int> held;
  for (int port = kSitePortFirst; port < kSitePortFirst + kSitePortTries; ++port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      // Kept open until the handler has run; closing a socket would free its port again.
      held.push_back(fd);
    } else {
      ::close(fd);  // someone else holds it
    }
  }
  std::string error;
  try {
    run(handle_scaffold_website, json::object{{"project_name", "busy"}});
  } catch (const std::exception& e) {
    error = e.what();
  }
  // Released before the checks, so a failing one does not leave the ports taken.
  for (int fd : held) ::close(fd);
  EXPECT_EQ(error, "No available port found in range 18800-18899");
  // Holds because the port is chosen before the first file is written.
  EXPECT_FALSE(fs::exists(projects_ / "busy"));
}

// Goes through the answers of the opening in turn, each step building on the folders of the one
// before: an empty list, a list, a plain folder, a full site, the same site while it runs, and an
// unknown name.
TEST_F(SiteToolsTest, OpensAProjectListsAndResolvesNames) {
  fake_node();
  // Listing: only hidden folders count as none.
  fs::create_directories(projects_ / ".cache");
  EXPECT_EQ(run(handle_open_website, {}),
            "No projects found in " + projects_.string() + ". Use `scaffold_website` to create one.");
  fs::create_directories(projects_ / "zeta");
  fs::create_directories(projects_ / "alpha");
  // The folders were created in the opposite order, so this also checks the sorting; .cache stays
  // out.
  EXPECT_EQ(run(handle_open_website, json::object{{"project_name", ""}}),
            "📁 Available projects in `" + projects_.string() + "`:\n  - alpha\n  - zeta\n\nCall `open_website(project_name=\"...\")` to open one.");

  // A folder without package.json: no terminal, no preview, the project marker last.
  write_file(projects_ / "alpha" / "index.html", "<p>hi</p>");
  // Typed in capitals, but the answer and everything after it use the folder's own name.
  std::string out = run(handle_open_website, json::object{{"project_name", "ALPHA"}});
  EXPECT_TRUE(out.starts_with("✅ Project **alpha** opened at `" + (projects_ / "alpha").string() + "`\n⚠️ No package.json found — no dev server started.\n\n**Project structure:**\n```\nalpha/\n└── index.html\n```")) << out;
  EXPECT_EQ(out.find("PREVIEW"), std::string::npos);
  EXPECT_TRUE(out.ends_with("\n🔗PROJECT:alpha🔗")) << out;
  EXPECT_EQ(terminals::get_terminal_manager().count(), 0U);
  EXPECT_EQ(agent_.project_id, "alpha");

  // A site with a deployment record, a GitHub remote, no node_modules, and guidelines.
  const fs::path zeta = projects_ / "zeta";
  // One file serves three checks: the dev script gives port 5199, devDependencies gives the type
  // vite, and its presence without node_modules sets off an install.
  write_file(zeta / "package.json", R"({"scripts":{"dev":"vite --port 5199"},"devDependencies":{"vite":"5"}})");
  write_file(zeta / ".vercel" / "project.json", R"({"projectId":"prj_1","lastDeployUrl":"https://zeta.vercel.app","lastDeployState":"READY","orgId":"x"})");
  // The first address is on another host, so the search has to go on to the second, which is in
  // the scp-like form.
  write_file(zeta / ".git" / "config", "[remote \"origin\"]\n\turl = https://gitlab.com/a/zeta.git\n\turl = git@github.com:me/zeta.git\n");
  write_file(config::settings().DATA_DIR / "DESIGN_GUIDELINES.md", "Use blue.");
  // Opening alpha stored an entry of its own; cleared so that the count below is about zeta alone.
  remembered_.clear();
  out = run(handle_open_website, json::object{{"project_name", "zeta"}});
  const auto& t = terminals::get_terminal_manager().get_all_terminals().back();
  EXPECT_NE(out.find("📟 Dev server running in terminal **" + t->id + "** (name: zeta-dev)\n\n🌐PREVIEW:http://127.0.0.1:5199🌐\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("\n🔗PROJECT:zeta🔗\n\n---\n**DESIGN GUIDELINES — Follow these when editing the site:**\n\nUse blue.")) << out;
  // The newline right after "install" shows that no flags follow, unlike when scaffolding.
  EXPECT_NE(calls().find("npm install\n"), std::string::npos) << calls();
  // The record's orgId is not copied, and lastDeployAt, which the record lacks, does not appear as
  // an empty value.
  EXPECT_EQ(projects::get_project_metadata("zeta").at("vercel"),
            json::parse(R"({"projectId":"prj_1","lastDeployUrl":"https://zeta.vercel.app","lastDeployState":"READY"})"));
  ASSERT_EQ(remembered_.size(), 1U);
  EXPECT_EQ(remembered_[0].value, "Directory: " + zeta.string() +
                                      "\nType: vite\nDev URL: http://127.0.0.1:5199\nDeploy URL: https://zeta.vercel.app"
                                      "\nGitHub: git@github.com:me/zeta.git");

  // Opened again while it runs: the running server, nothing started, nothing written.
  remembered_.clear();
  // Kept as text, to show afterwards that reopening left the metadata exactly as it was.
  const std::string registered = projects::get_project("zeta")->infra_metadata;
  out = run(handle_open_website, json::object{{"project_name", "zeta"}});
  EXPECT_TRUE(out.starts_with("✅ Project **zeta** already has a running dev server.\n📟 Terminal: **" + t->id +
                              "** (name: zeta-dev)\n🌐PREVIEW:http://127.0.0.1:5199🌐\n\n**Project structure:**\n```\nzeta/\n"))
      << out;
  EXPECT_TRUE(out.ends_with("```\n\nUse `edit_file`, `search_files`, `read_file`, `write_file` to modify the project.\n🔗PROJECT:zeta🔗")) << out;
  // Still the one terminal of zeta; alpha never had one.
  EXPECT_EQ(terminals::get_terminal_manager().count(), 1U);
  EXPECT_TRUE(remembered_.empty());
  EXPECT_EQ(projects::get_project("zeta")->infra_metadata, registered);

  EXPECT_EQ(run(handle_open_website, json::object{{"project_name", "nothing-like-it"}}),
            "Project 'nothing-like-it' not found. Available: alpha, zeta");
}

TEST_F(SiteToolsTest, TreePortAndRemote) {
  // 100 files: the head, 79 entries, and the rest announced.
  const fs::path many = dir_.path() / "many";
  // Numbers from 1000 on all have four digits, so the order by name is also the order by number.
  for (int i = 0; i < 100; ++i) write_file(many / ("f" + std::to_string(1000 + i) + ".txt"), "");
  const std::string tree = _build_project_tree(many);
  std::vector<std::string> lines;
  // Splits the text at newlines. A missing newline counts as one at the end of the text, which
  // puts the next start past the size and ends the loop.
  for (std::size_t at = 0, nl; at <= tree.size(); at = nl + 1) {
    nl = tree.find('\n', at);
    if (nl == std::string::npos) nl = tree.size();
    lines.push_back(tree.substr(at, nl - at));
  }
  // The root line, 79 files and the closing notice: 1 + 79 + 1.
  ASSERT_EQ(lines.size(), 81U);
  EXPECT_EQ(lines.front(), "many/");
  for (std::size_t i = 1; i < 80; ++i) EXPECT_TRUE(lines[i].starts_with("├── ")) << lines[i];
  EXPECT_EQ(lines.back(), "... (21 more)");

  // Folders first, skipped names, nesting and depth.
  const fs::path site = dir_.path() / "site";
  for (const char* f : {"b.txt", ".env", ".gitignore", ".hidden", "a/x.js", "a/deep/er/still/no.txt", "node_modules/m.js",
                        ".next/n", "dist/d", "c/y.js"})
    write_file(site / f, "");
  // With the default depth, er/ at level 3 is the deepest line; still/ would be level 4. The bar
  // before "deep/" continues because c/ follows a/, while the entries under er/ would have started
  // with blanks.
  EXPECT_EQ(_build_project_tree(site), "site/\n├── a/\n│   ├── deep/\n│   │   └── er/\n│   └── x.js\n├── c/\n│   └── y.js\n"
                                       "├── .env\n├── .gitignore\n└── b.txt");
  // The limit of 4 is used up by site/, a/, deep/ and er/. Back in a/, x.js is left and gives 1
  // more; back at the root, c/, .env, .gitignore and b.txt give 4 more.
  EXPECT_EQ(_build_project_tree(site, 3, 4), "site/\n├── a/\n│   ├── deep/\n│   │   └── er/\n│   ... (1 more)\n... (4 more)");

  struct PortCase {
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<int> port;
  };
  // The vite config wins over package.json's port 9; a config without a port lets package.json
  // answer, where two spaces after --port are accepted; a script without a port gives none.
  for (const PortCase& c : std::vector<PortCase>{
           {{{"vite.config.ts", "server: { port : 5175 }"}, {"package.json", "\"dev\": \"vite --port 9\""}}, 5175},
           {{{"vite.config.js", "export default {}"}, {"package.json", "\"dev\": \"next dev --port  3100\""}}, 3100},
           {{{"package.json", "\"dev\": \"next dev\""}}, std::nullopt},
       }) {
    // A fresh folder for each case, so that no config file of an earlier one is found.
    const halvo::testing::TempDir d("vexo-port");
    for (const auto& [name, text] : c.files) write_file(d.path() / name, text);
    EXPECT_EQ(_extract_project_port(d.path()), c.port) << c.files.front().second;
  }

  EXPECT_EQ(github_remote("[core]\n\turl = https://example.com/x\n\turl = https://github.com/me/site.git\n"),
            "https://github.com/me/site.git");
  // The host merely begins with the GitHub name, so it must not match.
  EXPECT_EQ(github_remote("\turl = https://github.com.evil.test/me/site\n"), std::nullopt);
  // The user part and the capitals do not matter for the comparison, but the address comes back as
  // it was written.
  EXPECT_EQ(github_remote("\turl = ssh://git@GitHub.com/me/site\n"), "ssh://git@GitHub.com/me/site");
}

}  // namespace
}  // namespace vexo::website
