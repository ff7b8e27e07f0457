#include "vexo/senses/discovery.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "testing/scoped_env.h"
#include "vexo/agent/test_support.h"

namespace vexo::senses {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

void stub(const fs::path& dir, const std::string& name, const std::string& script) {
  const fs::path p = dir / name;
  vexo::test_support::write_file(p, "#!/bin/sh\n" + script + "\n");
  fs::permissions(p, fs::perms::owner_all);
}

std::vector<std::string> strings(const json::value& v) {
  std::vector<std::string> out;
  for (const auto& x : v.as_array()) out.emplace_back(x.as_string());
  return out;
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    fs::create_directories(home_);
    fs::create_directories(tmp_);
  }
  DiscoveryHost host(const std::string& user = "ada") const {
    DiscoveryHost h;
    h.home = home_;
    h.env = halvo::process::Environment({"PATH=" + bin_.string(), "USER=" + user,
                                         "HOME=" + home_.string(), "LANG=fr_FR.UTF-8",
                                         "SHELL=/bin/zsh"});
    h.applications = dir_.path() / "Applications";
    return h;
  }
  vexo::test_support::TempDir dir_;
  fs::path bin_ = dir_.path() / "bin";
  fs::path home_ = dir_.path() / "home";
  fs::path tmp_ = dir_.path() / "tmp";
  halvo::testing::ScopedEnv tmpdir_{"TMPDIR", (dir_.path() / "tmp").string()};
};

TEST_F(DiscoveryTest, AHomeOfFilesAndProgramsDescribesItsUser) {
  stub(bin_, "id", R"([ "$1" = "-F" ] && echo "Ada Lovelace")");
  stub(bin_, "git", R"(case "$3" in user.name) echo "Ada L";; user.email) echo ada@example.org;; esac
echo oops >&2)");
  stub(bin_, "date", "echo CET");
  stub(bin_, "node", "echo v20.11.1");
  stub(bin_, "python3", "echo Python 3.11.2");
  const fs::path h = home_;
  vexo::test_support::write_file(h / ".npmrc", "init-author-name = Ada N\ninit-author-email=ada@npm.example\n");
  vexo::test_support::write_file(h / ".ssh" / "id_rsa.pub", "ssh-rsa AAAA ada@laptop\n");
  vexo::test_support::write_file(h / ".ssh" / "id_ed25519.pub", "ssh-ed25519 AAAA other@elsewhere\n");
  vexo::test_support::write_file(h / ".ssh" / "config", "Host alpha\n  HostName a\nHost *\nhost beta extra\n");
  vexo::test_support::write_file(h / ".bashrc",
                           "alias ll='ls -l'\n  alias g=git\nexport PATH=\"$HOME/bin:$PATH\"\n"
                           "export API_KEY=sk-secret\nexport EDITOR=vim\n");
  for (int i = 0; i < 40; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "p%02d", i);
    fs::create_directories(h / "Projects" / name);
  }
  vexo::test_support::write_file(h / "Projects" / "p00" / "package.json", "{}");
  vexo::test_support::write_file(h / "Projects" / "p01" / "Cargo.toml", "");
  fs::create_directories(h / "Projects" / "p01" / ".git");
  fs::create_directories(h / "Developer" / "later");
  vexo::test_support::write_file(h / "Documents" / "Resume 2025.pdf", "x");
  vexo::test_support::write_file(h / "Documents" / "notes.txt", "x");
  vexo::test_support::write_file(h / "Desktop" / "my_CV.docx", "x");
  vexo::test_support::write_file(h / "Desktop" / ".hidden", "x");
  vexo::test_support::write_file(h / "Downloads" / "old.zip", "x");
  vexo::test_support::write_file(h / "Downloads" / "new.zip", "x");
  fs::last_write_time(h / "Downloads" / "old.zip", fs::file_time_type::clock::now() - 1h);

  const json::object r = discover_user(host());
  const auto& id = r.at("identity").as_object();
  EXPECT_EQ(id.at("full_name").as_string(), "Ada Lovelace");
  EXPECT_EQ(id.at("git_name").as_string(), "Ada L");  // standard error is dropped
  EXPECT_EQ(id.at("git_email").as_string(), "ada@example.org");
  EXPECT_EQ(id.at("npm_author").as_string(), "Ada N");
  EXPECT_EQ(id.at("npm_email").as_string(), "ada@npm.example");
  EXPECT_EQ(id.at("ssh_email").as_string(), "ada@laptop");  // id_ed25519.pub is not read
  EXPECT_EQ(id.at("username").as_string(), "ada");
  EXPECT_FALSE(id.contains("real_name"));
  EXPECT_EQ(r.at("name").as_string(), "Ada L");
  EXPECT_EQ(r.at("email").as_string(), "ada@example.org");
  EXPECT_EQ(r.at("username").as_string(), "ada");

  const auto& env = r.at("environment").as_object();
  EXPECT_EQ(env.at("timezone").as_string(), "CET");
  EXPECT_EQ(env.at("language").as_string(), "fr_FR.UTF-8");
  EXPECT_EQ(env.at("shell").as_string(), "/bin/zsh");
  EXPECT_FALSE(env.contains("machine"));

  const auto& dev = r.at("dev").as_object();
  EXPECT_EQ(strings(dev.at("tools")), (std::vector<std::string>{"node", "python3", "git"}));
  EXPECT_EQ(dev.at("node_version").as_string(), "v20.11.1");
  EXPECT_EQ(dev.at("python_version").as_string(), "Python 3.11.2");
  EXPECT_FALSE(dev.contains("node_source"));
  EXPECT_EQ(dev.at("shell_aliases").as_int64(), 2);
  EXPECT_EQ(strings(dev.at("shell_exports")), (std::vector<std::string>{"PATH", "EDITOR"}));
  EXPECT_EQ(json::serialize(r).find("sk-secret"), std::string::npos);

  const auto& files = r.at("files").as_object();
  const auto& projects = files.at("projects").as_array();
  ASSERT_EQ(projects.size(), 30u);
  EXPECT_EQ(json::serialize(projects[0]),
            R"({"name":"p00","parent":"Projects","git":false,"lang":"javascript/typescript"})");
  EXPECT_EQ(json::serialize(projects[1]), R"({"name":"p01","parent":"Projects","git":true,"lang":"rust"})");
  EXPECT_EQ(projects[29].at("name").as_string(), "p29");
  EXPECT_EQ(strings(files.at("desktop")), (std::vector<std::string>{"my_CV.docx"}));
  EXPECT_EQ(strings(files.at("documents")), (std::vector<std::string>{"Resume 2025.pdf", "notes.txt"}));
  EXPECT_EQ(strings(files.at("recent_downloads")), (std::vector<std::string>{"new.zip", "old.zip"}));
  EXPECT_EQ(strings(files.at("ssh_hosts")), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_FALSE(files.contains("applications"));

  const auto& in = r.at("interests").as_object();
  for (const char* k : {"chrome_bookmarks", "safari_bookmarks", "chrome_history", "safari_history"})
    EXPECT_TRUE(in.at(k).as_array().empty()) << k;
  EXPECT_EQ(strings(in.at("resume_files")),
            (std::vector<std::string>{"Documents/Resume 2025.pdf", "Desktop/my_CV.docx"}));
}

TEST_F(DiscoveryTest, AnEmptyHomeGivesEmptyAnswers) {
  stub(bin_, "id", "exit 1");  // no id -F here
  const json::object r = discover_user(host());
  EXPECT_EQ(r.at("name").as_string(), "");
  EXPECT_EQ(r.at("email").as_string(), "");
  const auto& id = r.at("identity").as_object();
  EXPECT_FALSE(id.contains("ssh_email"));
  EXPECT_FALSE(id.contains("npm_author"));
  EXPECT_TRUE(r.at("dev").at("tools").as_array().empty());
  EXPECT_FALSE(r.at("dev").as_object().contains("shell_aliases"));
  EXPECT_TRUE(r.at("files").at("projects").as_array().empty());
  EXPECT_TRUE(r.at("interests").at("resume_files").as_array().empty());
}

TEST_F(DiscoveryTest, ManagedNodeStandsInForAMissingOne) {
  const fs::path managed = dir_.path() / "managed" / "node";
  fs::create_directories(managed.parent_path());
  stub(managed.parent_path(), "node", "echo v22.0.0");
  DiscoveryHost h = host();
  h.managed_node = managed;
  const auto dev = discover_user(h).at("dev").as_object();
  EXPECT_EQ(strings(dev.at("tools")), (std::vector<std::string>{"node", "npm"}));
  EXPECT_EQ(dev.at("node_source").as_string(), "managed");
  EXPECT_EQ(dev.at("node_version").as_string(), "v22.0.0");
}

TEST_F(DiscoveryTest, BrowserFilesAreReadFromPrivateCopiesAndMacStepsTakeLiteralArguments) {
  const std::string user = "o'brien \"x\" $(touch pwned) ;";
  stub(bin_, "dscl", R"(printf 'RealName:\n %s|%s\n' "$#" "$3")");
  stub(bin_, "plutil", R"(echo '[{"URIDictionary":{"title":"Docs"}},{"Title":"Folder"},{"Title":""}]')");
  stub(bin_, "system_profiler", R"(printf 'Hardware:\n      Model Name: MacBook Pro\n')");
  stub(bin_, "defaults", "echo fr_FR");
  const fs::path chrome = home_ / "Library/Application Support/Google/Chrome/Default";
  fs::create_directories(chrome);
  vexo::test_support::write_file(chrome / "Bookmarks",
                           R"({"roots":{"bookmark_bar":{"type":"folder","children":[{"type":"url","name":"News"},)"
                           R"({"type":"folder","children":[{"type":"url","name":"Deep"}]}]},"other":{"type":"url","name":"Other"},"sync":3}})");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((chrome / "History").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE urls(title TEXT, last_visit_time INTEGER);"
                         "INSERT INTO urls VALUES('Old', 1), ('', 3), ('New', 2);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  fs::create_directories(dir_.path() / "Applications" / "Mail.app");
  DiscoveryHost h = host(user);
  h.macos = true;
  const json::object r = discover_user(h);
  EXPECT_EQ(r.at("identity").at("real_name").as_string(), "4|/Users/" + user);
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  EXPECT_EQ(r.at("environment").at("machine").as_string(), "MacBook Pro");
  EXPECT_EQ(r.at("environment").at("region").as_string(), "fr_FR");
  EXPECT_EQ(strings(r.at("files").at("applications")), (std::vector<std::string>{"Mail.app"}));
  const auto& in = r.at("interests").as_object();
  EXPECT_EQ(strings(in.at("chrome_bookmarks")), (std::vector<std::string>{"News", "Deep", "Other"}));
  EXPECT_EQ(strings(in.at("safari_bookmarks")), (std::vector<std::string>{"Docs", "Folder"}));
  EXPECT_EQ(strings(in.at("chrome_history")), (std::vector<std::string>{"New", "Old"}));
  // The copies of the history files are gone.
  EXPECT_TRUE(fs::is_empty(tmp_));
}

}  // namespace
}  // namespace vexo::senses
