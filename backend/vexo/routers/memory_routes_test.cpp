// The soul, memory, contact and computer-scan routes against the fake cloud, and the machine
// profile over stub probes.
#include <sys/utsname.h>

#include <gtest/gtest.h>

#include <string>

#include "net/app.h"
#include "testing/fake_cloud_driver.h"
#include "testing/temp_dir.h"
#include "vexo/agent/memory_store.h"
#include "vexo/routers/cloud_call.h"
#include "vexo/routers/computer_profile.h"
#include "vexo/routers/routers.h"

namespace vexo::routers {
namespace {

using namespace llm::fake_cloud;
namespace mc = cloud_call;

// Puts the soul, contact and computer-scan routers on one app, backed by the fake cloud with a
// signed-in team account. Tests call the routes and then compare the reply with the rows that the
// fake stored, so a reply that merely claims success is not enough. The machine profile tests
// further down need neither: they run the scanner directly over stub programs.
class MemoryRoutesTest : public TeamCloudTest {
 protected:
  void SetUp() override {
    TeamCloudTest::SetUp();
    app_.include(soul_router());
    app_.include(contacts_router());
    app_.include(computer_scan_router());
  }
  // After this the routes answer as not connected: the writes tried below get a 503, while reads
  // return an empty or placeholder result.
  void sign_out() {
    llm::get_halvo_auth_client().clear_tokens();
    llm::drop_cloud_db_client();
  }
  net::App app_;
};

// Walks through the texts of the memory categories: the placeholder when nothing is stored, which
// categories may be replaced as a whole, and how the file list and the combined text reflect each
// write.
TEST_F(MemoryRoutesTest, SoulAndCategoryTexts) {
  EXPECT_EQ(mc::call(app_, "GET", "/soul").body.at("content"), "No soul definition found.");
  auto r = mc::call(app_, "PUT", "/soul", R"({"content":""})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "Content required");
  // A missing field is stopped by body validation with a 422, while the empty text above passes
  // validation and is refused by the route with a 400.
  EXPECT_EQ(mc::call(app_, "PUT", "/soul", R"({})").status, 422);
  ASSERT_EQ(mc::call(app_, "PUT", "/soul", R"({"content":"Je suis Zarel."})").status, 200);
  EXPECT_EQ(mc::call(app_, "GET", "/soul").body.at("content"), "Je suis Zarel.");

  // Projects holds separate keyed items, so a PUT of one text is refused, while a GET accepts all
  // five categories; the two error messages list different names for that reason.
  r = mc::call(app_, "PUT", "/memory/projects", R"({"content":"x"})");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.detail(),
            "Invalid category. Valid: my_human, soul, computer (only unique categories can be "
            "replaced entirely)");
  r = mc::call(app_, "GET", "/memory/elsewhere");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.detail(), "Invalid category. Valid: my_human, soul, computer, projects, deep_memory");

  r = mc::call(app_, "PUT", "/memory/my_human", R"({"content":"Renée"})");
  ASSERT_EQ(r.status, 200) << r.detail();
  EXPECT_EQ(json::serialize(r.body), R"({"updated":true,"category":"my_human"})");
  // Added through the store, since the PUT route refuses this category. The item's key becomes the
  // bold label when the category is read.
  ASSERT_TRUE(run(memory_store().add_memory_item("site", "refonte du site", "projects")).stored());
  EXPECT_EQ(mc::call(app_, "GET", "/memory/projects").body.at("content"),
            "- **site**: refonte du site");
  EXPECT_EQ(mc::call(app_, "GET", "/memory/my_human").body.at("content"), "Renée");

  const auto files = mc::call(app_, "GET", "/memory/files").body.at("files").as_array();
  // All five categories are listed, also those that hold nothing.
  ASSERT_EQ(files.size(), 5u);
  // Sizes count bytes, not letters: "Renée" has five letters, but its é takes two bytes in UTF-8,
  // hence 6.
  EXPECT_EQ(json::serialize(files[0]),
            R"({"category":"my_human","exists":true,"size":6})");
  EXPECT_EQ(json::serialize(files[2]), R"({"category":"computer","exists":false,"size":0})");
  // The 15 is the length of "refonte du site" alone, without the key or the list marks. Item
  // categories also carry a count.
  EXPECT_EQ(json::serialize(files[3]),
            R"({"category":"projects","exists":true,"size":15,"count":1})");
  EXPECT_EQ(json::serialize(files[4]),
            R"({"category":"deep_memory","exists":false,"size":0,"count":0})");

  // The scan's profile stands for the machine until the computer text is written.
  run(client()->memory_upsert("computer_profile", "# System\n- OS: Linux 6.1", "computer"));
  const std::string memory(mc::call(app_, "GET", "/memory").body.at("content").as_string());
  EXPECT_NE(memory.find("### 📂 COMPUTER\n\n# System\n- OS: Linux 6.1"), std::string::npos)
      << memory;
  EXPECT_NE(memory.find("### 📂 MY_HUMAN\n\nRenée"), std::string::npos) << memory;
}

// A write can fail in two ways, and the status tells them apart: 502 when the cloud refused it,
// 503 when no account is connected.
TEST_F(MemoryRoutesTest, WritesThatWereNotStoredSayWhy) {
  // Fails a single POST to the table, so the later steps run against a healthy fake.
  fake().script({json::object{{"path", "/rest/v1/worker_memory"},
                              {"method", "POST"},
                              {"times", 1},
                              {"status", 500}}});
  auto r = mc::call(app_, "PUT", "/memory/soul", R"({"content":"x"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.detail().find("500"), std::string::npos) << r.detail();
  sign_out();
  r = mc::call(app_, "PUT", "/soul", R"({"content":"x"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.detail(), "Halvo not connected");
  EXPECT_EQ(mc::call(app_, "GET", "/memory").body.at("content"), "No long-term memory found.");
  // Neither of the two failed writes may have left a row behind.
  EXPECT_TRUE(fake().rows("worker_memory").empty());
}

// Takes one contact through creation, change, search and deletion, and checks the stored columns
// as well as the replies.
TEST_F(MemoryRoutesTest, Contacts) {
  // A phone number alone does not identify a contact; the email-only one further down is accepted.
  auto r = mc::call(app_, "POST", "/api/halvo/contacts", R"({"phone":"+33 6 00"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "At least a name or email is required");
  EXPECT_EQ(mc::call(app_, "POST", "/api/halvo/contacts",
                     R"({"first_name":"A","contact_type":"friend"})")
                .status,
            422);

  r = mc::call(app_, "POST", "/api/halvo/contacts",
               R"({"first_name":"Tovan","last_name":"Brivane","linkedin":"in/tovan","email":null})");
  ASSERT_EQ(r.status, 200) << r.detail();
  auto rows = fake().rows("app_mail_contact");
  ASSERT_EQ(rows.size(), 1u);
  const auto& row = rows[0].as_object();
  // The stored name is joined from the first and last name, the linkedin field goes to the
  // linkedIn column, and the null email stays null.
  EXPECT_EQ(row.at("name"), std::string("Tovan Brivane"));
  EXPECT_EQ(row.at("linkedIn"), std::string("in/tovan"));
  EXPECT_TRUE(row.at("email").is_null());
  EXPECT_EQ(row.at("org_uuid"), org_);
  const std::string id(row.at("id").as_string());

  r = mc::call(app_, "PATCH", "/api/halvo/contacts/" + id, R"({"last_name":"Brivane"})");
  ASSERT_EQ(r.status, 200) << r.detail();
  // On a change, the name is rebuilt from the name fields of the request alone: with only a last
  // name sent it becomes "Brivane", while the first_name column keeps its value.
  EXPECT_EQ(fake().rows("app_mail_contact").at(0).at("name"), std::string("Brivane"));
  EXPECT_EQ(fake().rows("app_mail_contact").at(0).at("first_name"), std::string("Tovan"));
  // A null counts as not given, so this request holds no change and cannot be used to clear a
  // field.
  r = mc::call(app_, "PATCH", "/api/halvo/contacts/" + id, R"({"email":null})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.detail(), "Nothing to update");
  r = mc::call(app_, "PATCH", "/api/halvo/contacts/" + id, R"({"nickname":"T"})");
  EXPECT_EQ(r.status, 400);

  ASSERT_EQ(mc::call(app_, "POST", "/api/halvo/contacts",
                     R"({"email":"Élodie@ex.test","contact_type":"company"})")
                .status,
            200);
  // Reduces a listing to one comparable text: the email where there is one, otherwise the name,
  // joined by commas in the order received.
  auto names = [&](const std::string& query) {
    std::string out;
    const auto reply = mc::call(app_, "GET", "/api/halvo/contacts" + query);
    for (const auto& c : reply.body.at("contacts").as_array()) {
      const auto& o = c.as_object();
      out += (out.empty() ? "" : ",") +
             std::string(o.at("email").is_string() ? o.at("email").as_string()
                                                   : o.at("name").as_string());
    }
    return out;
  };
  EXPECT_EQ(names(""), "Élodie@ex.test,Brivane");
  // %C3%89 is É in UTF-8, so the search must ignore case for accented letters too, not just for
  // ASCII.
  EXPECT_EQ(names("?search=%C3%89LODIE"), "Élodie@ex.test");
  EXPECT_EQ(names("?search=briv"), "Brivane");
  EXPECT_EQ(names("?contact_type=company"), "Élodie@ex.test");

  ASSERT_EQ(mc::call(app_, "DELETE", "/api/halvo/contacts/" + id).status, 200);
  EXPECT_EQ(fake().rows("app_mail_contact").size(), 1u);
  sign_out();
  // Signed out, the list is an empty answer marked as not connected, whereas a deletion is
  // refused.
  EXPECT_EQ(json::serialize(mc::call(app_, "GET", "/api/halvo/contacts").body),
            R"({"contacts":[],"connected":false})");
  EXPECT_EQ(mc::call(app_, "DELETE", "/api/halvo/contacts/" + id).status, 503);
}

// The scan runs on the real machine here, so only the start of the text is fixed; the stored value
// is compared with the returned one instead.
TEST_F(MemoryRoutesTest, ComputerScanSavesItsProfile) {
  auto r = mc::call(app_, "POST", "/api/halvo/worker-memory/computer/scan");
  ASSERT_EQ(r.status, 200) << r.detail();
  EXPECT_TRUE(std::string(r.body.at("markdown").as_string()).starts_with("# System\n- OS: "));
  EXPECT_EQ(r.body.at("saved"), true);
  const auto rows = fake().rows("worker_memory");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("key"), std::string("computer_profile"));
  EXPECT_EQ(rows[0].at("category"), std::string("computer"));
  EXPECT_EQ(rows[0].at("value"), r.body.at("markdown"));
  sign_out();
  r = mc::call(app_, "POST", "/api/halvo/worker-memory/computer/scan");
  // Without an account the scan still answers, and "saved" is what tells the caller that nothing
  // was stored.
  EXPECT_EQ(r.body.at("saved"), false);
}

// A folder of stub programs, each printing its text (to standard error with `to_stderr`).
struct StubProbes {
  halvo::testing::TempDir dir{"scan-probes"};
  // The script becomes the body of an executable shell file, so it can branch on its arguments or
  // end with an error code.
  void add(const std::string& name, const std::string& script) {
    halvo::testing::write_file(dir.path() / name, "#!/bin/sh\n" + script + "\n", 0755);
  }
  ScanHost host(bool macos) const {
    ScanHost h;
    // PATH holds the stub folder alone, so a tool installed on the test machine cannot leak into
    // the profile. The stubs can therefore use only what the shell has built in, such as echo and
    // printf.
    h.env = halvo::process::Environment({"PATH=" + dir.path().string(), "SHELL=/bin/zsh"});
    h.macos = macos;
    h.applications = dir.path() / "Applications";
    return h;
  }
};

// Each stub stands for one kind of output. Java prints its version to standard error and must
// still be read. Ruby fails with an error text and Rust prints bytes that are not valid UTF-8, so
// neither gets a line. "go version" holds no number and is shown as it is.
TEST(ComputerProfile, LinuxProbes) {
  StubProbes stubs;
  stubs.add("uname", "echo x86_64");
  // The doubled backslashes reach the shell's printf as \n, so the line breaks are made by the
  // stub and not by the C++ string.
  stubs.add("lscpu", "printf 'Model name: Ryzen 7\\nCores: 8\\n'");
  stubs.add("free", "printf '   total used\\nMem:  15Gi 3Gi\\nSwap: 0B 0B\\n'");
  stubs.add("df", "printf 'Filesystem Size Used Avail Use%% Mounted\\n/dev/sda1 100G 40G 60G 40%% /\\n'");
  stubs.add("node", "echo v20.11.1");
  stubs.add("python3", "echo Python 3.11.2");
  stubs.add("git", "echo git version 2.39.2");
  stubs.add("java", "echo 'openjdk version \"17.0.2\" 2022-01-18' >&2");
  stubs.add("ruby", "echo 'ruby: error while loading shared libraries'; exit 127");
  stubs.add("rustc", "printf '\\377\\376 1.70.0\\n'");
  stubs.add("go", "echo go version");
  stubs.add("pip3", "echo pip 23.0.1 from /usr/lib/python3/dist-packages/pip");
  // The expected release comes from the system call and not from the stub, which answers x86_64 to
  // any argument.
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(run(scan_computer(stubs.host(false))),
            "# System\n- OS: Linux " + std::string(u.release) +
                "\n- Architecture: x86_64\n- CPU: Model name: Ryzen 7\n- RAM: 15Gi\n"
                "- Disk: 100G total (60G free)\n- Shell: /bin/zsh\n\n"
                "# Dev Tools\n- Node.js: 20.11.1\n- Python: 3.11.2\n- Git: 2.39.2\n"
                "- Go: go version\n- Java: 17.0.2\n\n"
                "# Package Managers\n- pip: 23.0.1");
  // Nothing to probe: the OS and the shell remain.
  StubProbes none;
  EXPECT_EQ(run(scan_computer(none.host(false))),
            "# System\n- OS: Linux " + std::string(u.release) + "\n- Shell: /bin/zsh");
}

// The macOS branch can be tested on any system because the host says which branch to take. Unlike
// on Linux, the kernel release comes from the uname program here, so the stub's 23.2.0 is
// expected.
TEST(ComputerProfile, MacProbesThroughTheirLayer) {
  StubProbes stubs;
  stubs.add("sw_vers",
            "case \"$1\" in -productName) echo macOS;; -productVersion) echo 14.2;; "
            "-buildVersion) echo 23C64;; esac");
  stubs.add("uname", "case \"$1\" in -r) echo 23.2.0;; -m) echo arm64;; esac");
  // The stub looks at its second argument, since the first is an option and the second names the
  // value. 17179869184 bytes are 16 × 1024³, shown as 16.0 GB.
  stubs.add("sysctl",
            "case \"$2\" in machdep.cpu.brand_string) echo Apple M2;; hw.ncpu) echo 8;; "
            "hw.memsize) echo 17179869184;; esac");
  // The formula count is the number of lines that the list command prints, three here.
  stubs.add("brew", "case \"$1\" in --version) echo Homebrew 4.2.0;; list) printf 'a\\nb\\nc\\n';; esac");
  // Only visible .app entries count: the hidden one and the text file are left out, the suffix is
  // removed, and the rest is sorted by name.
  for (const char* app : {"Safari.app", ".Hidden.app", "notes.txt", "Mail.app"}) {
    halvo::testing::write_file(stubs.dir.path() / "Applications" / app, "");
  }
  EXPECT_EQ(run(scan_computer(stubs.host(true))),
            "# System\n- OS: macOS 14.2 (23C64) (Darwin 23.2.0)\n- Architecture: arm64\n"
            "- CPU: Apple M2 (8 cores)\n- RAM: 16.0 GB\n- Shell: /bin/zsh\n\n"
            "# Package Managers\n- Homebrew: 4.2.0 (3 formulae)\n\n"
            "# Applications\n- Mail\n- Safari");
}

// Shell error texts give no version, the first dotted number is taken out of longer output, and
// text without one, such as "v8", is kept whole.
TEST(ComputerProfile, VersionsAndSizes) {
  EXPECT_EQ(probe_version(""), std::nullopt);
  EXPECT_EQ(probe_version("bash: docker: command not found"), std::nullopt);
  EXPECT_EQ(probe_version("The operation couldn't be completed"), std::nullopt);
  EXPECT_EQ(probe_version("Docker version 24.0.7, build afdd53b"), "24.0.7");
  EXPECT_EQ(probe_version("bun 1.0"), "1.0");
  EXPECT_EQ(probe_version("v8"), "v8");
  EXPECT_EQ(human_bytes(512), "512 B");
  EXPECT_EQ(human_bytes(2048), "2 KB");
  EXPECT_EQ(human_bytes(17179869184.0), "16.0 GB");
  // Starting with 1024.0 makes the whole product a double; in int arithmetic 3 × 1024⁵ would
  // overflow.
  EXPECT_EQ(human_bytes(1024.0 * 1024 * 1024 * 1024 * 1024 * 3), "3.0 PB");
}

}  // namespace
}  // namespace vexo::routers
