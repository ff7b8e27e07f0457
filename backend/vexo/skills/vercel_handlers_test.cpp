// The Vercel tools against the fake hosting service: both deployment roads with a fake package
// manager, what is uploaded and what stays home, the local record, the readiness wait on a test
// sleep, the seeding of a site double, the list and status tools, and the token kept out of
// every answer and log line.
#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "testing/fake_hosting.h"
#include "testing/fake_node_path.h"
#include "testing/log_capture.h"
#include "testing/run_io.h"
#include "testing/temp_dir.h"
#include "vexo/database/db.h"
#include "vexo/config/child_env.h"
#include "vexo/projects/item_store.h"
#include "vexo/projects/registry.h"
#include "vexo/skills/test_support.h"
#include "vexo/skills/vercel_handlers.h"
#include "vexo/tools/tool_context.h"

namespace vexo::skills {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using halvo::testing::FakeHosting;
using halvo::testing::read_file;
using halvo::testing::run_io;
using halvo::testing::write_file;

// The constructor installs this as VERCEL_TOKEN, and deploy() and call() search each answer for
// it, so a handler that echoes its token fails in whichever test ran it.
constexpr const char* kVercelToken = "vercel-test-token";

// The fake Vercel's requests of `method` whose path holds `needle`.
json::array requests_to(std::string_view method, std::string_view needle) {
  // The needle may sit anywhere in the path, query included: "/v6/deployments" finds
  // "/v6/deployments?limit=20&projectId=site". The log's order is kept, so an index into the
  // result follows the order in which the fake returned its requests.
  json::array out;
  for (auto& r : FakeHosting::get().requests("vercel"))
    if (r.at("method").as_string() == method &&
        std::string_view(r.at("path").as_string()).find(needle) != std::string_view::npos)
      out.push_back(r);
  return out;
}

// Each test gets a fresh fixture with its own temporary folder for projects, the fake programs and
// the build log, while the settings, the database, the fake hosting service and the timings are
// shared by the process. The constructor therefore brings the shared parts to a known state and
// the destructor gives the timings back. A test makes a project folder, scripts the fake service
// or the fake npm, runs a handler to its end through deploy() or call(), then compares the answer
// with what the service recorded.
class VercelDeployTest : public ::testing::Test {
 protected:
  // vercel_api() keeps the first value it reads, so changing the variable later for a single test
  // would have no effect. The last argument, 1, replaces an address already present in the
  // environment.
  static void SetUpTestSuite() {
    // The API address is read once, from the environment, before the first call.
    ::setenv("VERCEL_API_URL", FakeHosting::get().url("vercel").c_str(), 1);
  }

  // Members are ready before this body runs: the temporary folder exists and the search path
  // already names its bin folder, which fake_npm() fills at the end.
  VercelDeployTest()
      : settings_(vexo::test_support::install_test_settings(test_support::process_data_dir() / "data")) {
    settings_.ensure_data_directories();
    database::init_db();
    {
      // The data folder belongs to the process, not to the test, and several tests use the project
      // name "site" with item ids such as "p1". Rows left by an earlier test would change the
      // seeded counts. Nothing is removed unless commit() is reached.
      auto session = database::engine().begin();
      session.prepare("DELETE FROM projectitem").step();
      session.prepare("DELETE FROM project").step();
      session.commit();
    }
    settings_.VERCEL_TOKEN = kVercelToken;
    // Without a key and a public address a test starts on the refusing side: a project with
    // collections and no recorded database is aborted, and a build without collections is answered
    // with a warning first. Tests that need either value set it themselves.
    settings_.NEON_API_KEY.clear();
    settings_.BACKEND_PUBLIC_URL.clear();
    settings_.BACKEND_PORT = 18741;
    // The fake service is one object for the whole process, so scripted answers and deployments of
    // the previous test have to go before this one counts its own.
    FakeHosting::get().reset();
    // The copy must be taken before the sleep is replaced, or the destructor would put the test's
    // own sleep back.
    saved_timings_ = vercel_timings();
    // The coroutine notes the requested pause and finishes at once, so forty polls take no real
    // time. It captures this fixture and is valid only until the destructor runs.
    vercel_timings().sleep = [this](std::chrono::steady_clock::duration d) -> net::awaitable<void> {
      // The steady clock's duration may be finer than a millisecond, and such a value does not
      // convert implicitly; the cast truncates it.
      slept_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      co_return;
    };
    fake_npm();
  }
  // The installed sleep points at this fixture's slept_. Restoring the old timings here, before
  // the members are destroyed, keeps the shared settings from calling into a dead object.
  ~VercelDeployTest() override { vercel_timings() = saved_timings_; }

  // Fake node and npm first on the path. `npm run build` logs its VITE_API_URL and the project's
  // .env to build.log beside the bin folder, then does what build.mode says: "fail" (an error
  // line, exit 1), "out" (the output in out/), "none" (no output), else dist/ with two files.
  void fake_npm() {
    const fs::path bin = dir_.path() / "bin";
    const std::string log = (dir_.path() / "build.log").string();
    const std::string mode = (dir_.path() / "build.mode").string();
    write_file(bin / "node", "#!/bin/sh\necho v22.14.0\n", 0755);
    // The script does not look at its arguments, so whatever npm command is run behaves as a
    // build; the args= part of the log shows which it was. The mode file is read on each run, and
    // a missing one gives empty text, which matches no case and falls through to the dist/ output.
    // A missing .env only leaves its lines out of the log, since the script does not stop at a
    // failed command.
    write_file(bin / "npm",
               "#!/bin/sh\n"
               "echo \"args=$* NODE_ENV=$NODE_ENV VITE_API_URL=$VITE_API_URL\" >> '" + log + "'\n"
               "cat .env >> '" + log + "' 2>/dev/null\n"
               "case \"$(cat '" + mode + "' 2>/dev/null)\" in\n"
               "  fail) echo 'vite: broken import' >&2; exit 1;;\n"
               "  none) exit 0;;\n"
               "  out) mkdir -p out && echo '<p>out</p>' > out/index.html; exit 0;;\n"
               "esac\n"
               "mkdir -p dist/assets && echo '<p>site</p>' > dist/index.html && echo 'app()' > dist/assets/app.js\n",
               0755);
  }
  // The mode holds until the next call, so a test can switch it between two deployments. Empty
  // text means the normal dist/ build.
  void build_mode(const std::string& mode) { write_file(dir_.path() / "build.mode", mode); }
  // The script appends, so the text covers all npm runs of the current test. Empty text means that
  // npm has not been run.
  std::string build_log() const {
    std::error_code ec;
    return fs::exists(dir_.path() / "build.log", ec) ? read_file(dir_.path() / "build.log") : "";
  }

  // There is no Next.js configuration here, so a deployment takes the local build road. Calling it
  // again with the same name rewrites these two files and leaves others, such as
  // .vercel/project.json, in place.
  fs::path vite_project(const std::string& name = "site") {
    const fs::path p = dir_.path() / "projects" / name;
    write_file(p / "package.json", R"({"name":"site","scripts":{"build":"vite build"}})");
    write_file(p / "index.html", "<div id=root></div>");
    return p;
  }
  // The handler file under api/collections is the one difference from vite_project(), and it is
  // what makes a deployment ask for a database and wrap the build.
  fs::path collections_project(const std::string& name = "site") {
    const fs::path p = vite_project(name);
    write_file(p / "api/collections/handler.js", "export default function handler() {}\n");
    return p;
  }

  // Entries of extra are written after the path and would replace it under the same key. The
  // handler takes the context and arguments by reference; both are locals that outlive the
  // coroutine because run_io() returns only when it has finished.
  std::string deploy(const fs::path& folder, json::object extra = {}) {
    json::object args{{"path", folder.string()}};
    for (auto& [k, v] : extra) args[k] = v;
    auto ctx = tools::ToolContext::tunnel();
    std::string out = run_io(handle_vercel_deploy(ctx, args));
    EXPECT_EQ(out.find(kVercelToken), std::string::npos) << out;
    return out;
  }
  std::string call(net::awaitable<std::string> (*handler)(tools::ToolContext&, const json::object&),
                   json::object args) {
    auto ctx = tools::ToolContext::tunnel();
    std::string out = run_io(handler(ctx, args));
    EXPECT_EQ(out.find(kVercelToken), std::string::npos) << out;
    return out;
  }

  json::object state() const { return FakeHosting::get().admin("vercel/state").as_object(); }
  // The state is held in a local because list refers into it; the returned object is a copy. With
  // no deployment the result is empty, and a later at() on it throws instead of giving a default.
  json::object last_deployment() const {
    const json::object s = state();
    const json::array& list = s.at("deployments").as_array();
    return list.empty() ? json::object{} : list.back().as_object();
  }
  // The deployment is kept in a local so that the loop does not run over a part of a destroyed
  // temporary. The order is that of the creation request, which lets tests compare against sorted
  // lists and so check the order as well.
  std::vector<std::string> uploaded_files() const {
    std::vector<std::string> out;
    const json::object d = last_deployment();
    for (auto& f : d.at("files").as_array()) out.emplace_back(f.at("file").as_string());
    return out;
  }

  // Declared first because path_ is built from it; members are initialised in declaration order
  // and destroyed in reverse, so the folder is removed last.
  halvo::testing::TempDir dir_{"vexo-vercel"};
  config::Settings& settings_;
  VercelTimings saved_timings_;
  halvo::testing::FakeNodePath path_{dir_.path() / "bin"};
  std::vector<std::chrono::milliseconds> slept_;
};

// The build must see the public address both in its environment and in .env, while the file left
// behind must point at the local backend, whether the build succeeded or failed.
TEST_F(VercelDeployTest, ViteBuildGetsThePublicAddressAndItsEnvFileIsPutBackAfterSuccessAndFailure) {
  // The final slash is deliberate: the log is searched for the address followed directly by a line
  // break, which holds only if the slash was taken off.
  settings_.BACKEND_PUBLIC_URL = "https://me.example.net/";
  settings_.BACKEND_PORT = 18999;
  struct Case {
    std::string mode;
    std::string begins;
  };
  for (const Case& c : {Case{"", "Building project with npm..."}, Case{"fail", "Build failed:\nvite: broken import"}}) {
    SCOPED_TRACE(c.mode);
    const fs::path p = vite_project("vite-" + (c.mode.empty() ? std::string("ok") : c.mode));
    write_file(p / ".env", "OTHER=1\nVITE_API_URL=http://old\n", 0640);
    build_mode(c.mode);
    const std::string out = deploy(p);
    // rfind with position 0 can match only at the start, so this is a "begins with" check; the
    // same form is used throughout the tests.
    EXPECT_EQ(out.rfind(c.begins, 0), 0u) << out;
    EXPECT_NE(build_log().find("NODE_ENV=production VITE_API_URL=https://me.example.net"), std::string::npos);
    EXPECT_NE(build_log().find("VITE_API_URL=https://me.example.net\n"), std::string::npos) << build_log();
    EXPECT_EQ(read_file(p / ".env"), "OTHER=1\nVITE_API_URL=http://localhost:18999\n");
    EXPECT_EQ(fs::status(p / ".env").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  }
  // The successful one was deployed with the address in its env.
  const json::object d = state().at("deployments").as_array().at(0).as_object();
  // The failed build creates no deployment, so index 0 is the successful case although the failing
  // one ran after it.
  EXPECT_EQ(d.at("env").as_object().at("VITE_API_URL").as_string(), "https://me.example.net");
}

TEST_F(VercelDeployTest, BuildOutputFolderIsTheFirstOfDistBuildOut) {
  struct Case {
    std::string mode;
    std::string expect;
  };
  for (const Case& c : {Case{"out", "Collected 1 files."},
                        Case{"none", "Error: No build output found (expected dist/, build/, or out/ directory)"}}) {
    SCOPED_TRACE(c.mode);
    build_mode(c.mode);
    const std::string out = deploy(vite_project("p-" + c.mode));
    EXPECT_NE(out.find(c.expect), std::string::npos) << out;
    // Without the public address and collections, the answer begins with the warning.
    if (c.mode == "out") {
      EXPECT_EQ(out.rfind("\xE2\x9A\xA0\xEF\xB8\x8F BACKEND_PUBLIC_URL is not set in .env", 0), 0u) << out;
    }
  }
  // The "none" case ended before a deployment was created, so the last one is still that of "out".
  // Its path is relative to the output folder: index.html, not out/index.html.
  EXPECT_EQ(uploaded_files(), std::vector<std::string>{"index.html"});
}

TEST_F(VercelDeployTest, DeploymentWritesItsRecordReadableByTheUserAloneAndTheRegistry) {
  const fs::path p = vite_project();
  projects::get_or_create_project("site", p.string());
  // The record starts with a foreign key and mode 0644, to show that a deployment merges its
  // fields into the existing object and narrows the file to its owner, 0600.
  write_file(p / ".vercel/project.json", R"({"custom":"kept"})", 0644);
  const std::string out = deploy(p, {{"production", true}});
  const json::object d = last_deployment();
  EXPECT_NE(out.find("Deployment created!\n- **ID**: `" + std::string(d.at("id").as_string()) + "`\n- **Status**: QUEUED\n- **URL**: " +
                     std::string(d.at("alias").as_array().at(0).as_string())),
            std::string::npos)
      << out;
  EXPECT_EQ(d.at("target"), "production");
  EXPECT_EQ(uploaded_files(), (std::vector<std::string>{"assets/app.js", "index.html"}));
  EXPECT_EQ(fs::status(p / ".vercel/project.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string text = read_file(p / ".vercel/project.json");
  EXPECT_EQ(text.substr(0, 4), "{\n  ");
  EXPECT_EQ(text.back(), '\n');
  const json::object record = json::parse(text).as_object();
  EXPECT_EQ(record.at("custom"), "kept");
  EXPECT_EQ(record.at("projectId"), "prj_site");
  EXPECT_EQ(record.at("projectName"), "site");
  EXPECT_EQ(record.at("lastDeployId"), d.at("id"));
  EXPECT_EQ(record.at("lastDeployState"), "QUEUED");
  // The creation time is stored as text: the record's string has to equal the JSON form of the
  // service's value.
  EXPECT_EQ(record.at("lastDeployAt").as_string(), json::serialize(d.at("createdAt")));
  const json::object section = projects::get_project_metadata("site").at("vercel").as_object();
  EXPECT_EQ(section.at("lastDeployUrl"), record.at("lastDeployUrl"));
  EXPECT_EQ(section.at("projectId"), "prj_site");
}

// A 409 for an upload counts as success, so the second deployment goes through. Any other refusal
// is only logged and the deployment goes on; the failure then reaches the user through the
// creation call, which answers 400 with missing_files.
TEST_F(VercelDeployTest, UploadsAnswered409CountAndARefusedUploadEndsInTheCreationError) {
  const fs::path p = vite_project();
  ASSERT_NE(deploy(p).find("Deployment created!"), std::string::npos);
  FakeHosting::get().admin("vercel/script", {{"upload_status", 409}});
  EXPECT_NE(deploy(p).find("Deployment created!"), std::string::npos);
  EXPECT_EQ(state().at("deployments").as_array().size(), 2u);

  FakeHosting::get().reset();
  FakeHosting::get().admin("vercel/script", {{"refuse_uploads", true}});
  halvo::testing::LogCapture log;
  const std::string out = deploy(p);
  EXPECT_EQ(out.rfind("Error creating deployment: 400 \xE2\x80\x94 ", 0), 0u) << out;
  EXPECT_NE(out.find("missing_files"), std::string::npos);
  EXPECT_TRUE(log.contains("File upload issue for index.html: 400")) << log.text();
  EXPECT_FALSE(log.contains(kVercelToken));
}

TEST_F(VercelDeployTest, SourceRoadUploadsTheSourcesAndNoSecretsNorLinksLeavingTheProject) {
  const fs::path p = dir_.path() / "projects" / "next-site";
  write_file(p / "next.config.mjs", "export default {}\n");
  write_file(p / "package.json", "{}");
  write_file(p / "pnpm-lock.yaml", "lockfileVersion: 9\n");
  write_file(p / "app/page.tsx", "export default () => null\n");
  write_file(p / ".env.example", "KEY=\n");
  // The names cover .env variants, with .env.example above as the one that must be uploaded, and
  // app/.npmrc shows that the rule holds below the root too. The folders in the next list are
  // tested the same way, with sub/__pycache__ as the nested one.
  for (const char* secret : {".env", ".env.local", ".env.production", ".env.development", ".env.test",
                             ".env.staging.local", ".npmrc", "app/.npmrc", ".DS_Store"})
    write_file(p / secret, "TOKEN=secret\n");
  for (const char* skipped : {"node_modules/x/index.js", ".next/cache.bin", "dist/a.js", "out/b.js", ".git/HEAD",
                              ".vercel/project.json", "sub/__pycache__/c.pyc", ".turbo/t", ".cache/c", "build/b"})
    write_file(p / skipped, "x");
  write_file(dir_.path() / "outside/secret.key", "private");
  // Two links lead out of the project, one to a folder and one to a file, and must be skipped. The
  // third points to a file inside it and is uploaded under its own name, so page-link.tsx appears
  // beside app/page.tsx.
  fs::create_directory_symlink(dir_.path() / "outside", p / "keys");
  fs::create_symlink(dir_.path() / "outside/secret.key", p / "key.pem");
  fs::create_symlink(p / "app/page.tsx", p / "page-link.tsx");
  // pnpm is not on the path: its name is then the bare one and the road stops there.
  EXPECT_EQ(deploy(p), "Error: pnpm not found on PATH. Install it or add it to your PATH.");
  // An empty program is enough: on this road pnpm only has to be found, because the service does
  // the building with the commands sent in projectSettings.
  write_file(dir_.path() / "bin/pnpm", "#!/bin/sh\nexit 0\n", 0755);

  halvo::testing::LogCapture log;
  const std::string out = deploy(p);
  EXPECT_NE(out.find("Detected Next.js project \xE2\x80\x94 uploading source for Vercel to build..."), std::string::npos) << out;
  EXPECT_EQ(uploaded_files(), (std::vector<std::string>{".env.example", "app/page.tsx", "next.config.mjs", "package.json",
                                                        "page-link.tsx", "pnpm-lock.yaml"}));
  const json::object settings = last_deployment().at("projectSettings").as_object();
  EXPECT_EQ(settings, (json::object{{"framework", "nextjs"}, {"installCommand", "pnpm install"}, {"buildCommand", "pnpm run build"}}));
  EXPECT_TRUE(log.contains("Skipping keys: its link leads outside the project folder")) << log.text();
  EXPECT_TRUE(log.contains("Skipping key.pem"));
}

TEST_F(VercelDeployTest, LinkLeavingTheProjectIsNotCopiedIntoTheBuildOutput) {
  const fs::path p = vite_project();
  write_file(dir_.path() / "outside/id_rsa", "private");
  build_mode("");
  // The build makes dist/; a link inside it that leads out stays home.
  write_file(dir_.path() / "bin/npm",
             "#!/bin/sh\nmkdir -p dist && echo ok > dist/index.html && ln -s '" + (dir_.path() / "outside").string() +
                 "' dist/ssh\n",
             0755);
  const std::string out = deploy(p);
  EXPECT_NE(out.find("Collected 1 files."), std::string::npos) << out;
  EXPECT_EQ(uploaded_files(), std::vector<std::string>{"index.html"});
}

TEST_F(VercelDeployTest, CollectionsWithoutAnyNeonKeyAbortTheDeployment) {
  const std::string out = deploy(collections_project());
  EXPECT_EQ(out,
            "\xE2\x9D\x8C Deployment aborted \xE2\x80\x94 database required for collections.\n\n"
            "NEON_API_KEY is not set \xE2\x80\x94 required for deploying projects with collections.\n"
            "Get a free API key from the Neon console: https://console.neon.tech/app/settings/api-keys\n"
            "Then add NEON_API_KEY=<your key> to your .env file.");
  // The abort has to come before the creation request, or a site would go live without the
  // database its collections need.
  EXPECT_TRUE(requests_to("POST", "/v13/deployments").empty());
}

TEST_F(VercelDeployTest, FirstDeploymentWithCollectionsProvisionsItsNeonDatabaseAndTheSecondReusesIt) {
  config::set_child_variable("NEON_API_URL", FakeHosting::get().url("neon") + "/api/v2");
  settings_.NEON_API_KEY = "neon-key";
  const fs::path p = collections_project();
  projects::get_or_create_project("site", p.string());
  projects::create_item("site", "products", std::string("p1"), json::object{{"title", "Mug"}});
  projects::create_item("site", "products", std::string("p2"), json::object{{"title", "Cup"}});
  // The variable exists with an old value, so creating it conflicts and the handler must change it
  // instead. The later check of the first env entry expects the new database address there.
  FakeHosting::get().admin("vercel/env", {{"project", "site"}, {"key", "DATABASE_URL"}, {"value", "old"}});
  auto neon_creations = [] {
    auto logged = FakeHosting::get().requests("neon");
    return std::count_if(logged.begin(), logged.end(), [](const json::value& r) { return r.at("method") == "POST"; });
  };

  const std::string first = deploy(p, {{"production", true}});
  // The five files are the layout's config.json, the function's .vc-config.json and index.js, and
  // the two static files. The recorded-database test has a sixth, from node_modules.
  EXPECT_NE(first.find("Collected 5 files.\n\xF0\x9F\x97\x84\xEF\xB8\x8F Postgres database provisioned.\nFiles uploaded."),
            std::string::npos)
      << first;
  EXPECT_NE(first.find("\xF0\x9F\x93\x8A Data seeding results:\n  - products: seeded 2 items"), std::string::npos) << first;
  const std::string db(json::parse(read_file(p / ".vercel/project.json")).at("databaseUrl").as_string());
  EXPECT_EQ(db.rfind("postgresql://", 0), 0u) << db;
  EXPECT_EQ(last_deployment().at("env").as_object(), (json::object{{"DATABASE_URL", db}}));
  EXPECT_EQ(state().at("projects").at(0).at("env").at(0).at("value"), json::value(db));
  EXPECT_EQ(projects::get_project_metadata("site").at("neon").at("projectName"), "vexo-site");
  EXPECT_EQ(neon_creations(), 1);

  // The databaseUrl written by the first deployment is found in the record, so no new database is
  // created and the count of POST requests stays at 1.
  const std::string second = deploy(p);
  EXPECT_EQ(second.find("provisioned"), std::string::npos) << second;
  EXPECT_NE(second.find("  - products: already seeded (skipped)"), std::string::npos) << second;
  EXPECT_EQ(neon_creations(), 1);

  // A key the database service refuses aborts a new project's deployment with its answer.
  settings_.NEON_API_KEY = "revoked";
  const std::string refused = deploy(collections_project("shop"));
  EXPECT_EQ(refused.rfind("\xE2\x9D\x8C Deployment aborted \xE2\x80\x94 database required for collections.\n\nNeon API error: 401", 0), 0u)
      << refused;
  // The fixture does not restore child variables, so the test removes this one for those that
  // follow.
  config::unset_child_variable("NEON_API_URL");
}

// No database key is set here, so the deployment passes only because the record supplies the
// address. The driver package in node_modules has to travel with the function, and the item of
// project "other" must not be seeded.
TEST_F(VercelDeployTest, RecordedDatabaseIsReusedSetOnTheProjectAndTheItemsAreSeededOnceReady) {
  const fs::path p = collections_project();
  write_file(p / "node_modules/@neondatabase/serverless/index.js", "export const neon = 1;\n");
  const std::string db = "postgresql://u:pw@127.0.0.1:5/neondb?sslmode=require";
  write_file(p / ".vercel/project.json", json::serialize(json::object{{"databaseUrl", db}}));
  projects::get_or_create_project("site", p.string());
  projects::create_item("site", "products", std::string("p1"), json::object{{"title", "Mug"}});
  projects::create_item("site", "products", std::string("p2"), json::object{{"title", "Cup"}});
  projects::create_item("site", "orders", std::string("o1"), json::object{{"total", 3}});
  projects::create_item("other", "products", std::string("x1"), json::object{});
  // The variable exists already: the conflict leads to the PATCH.
  FakeHosting::get().admin("vercel/env", {{"project", "site"}, {"key", "DATABASE_URL"}, {"value", "old"}});
  FakeHosting::get().admin("vercel/script", {{"states", json::array{"BUILDING", "BUILDING", "READY"}}});

  const std::string out = deploy(p);
  EXPECT_EQ(out.find("provisioned"), std::string::npos) << out;
  EXPECT_NE(out.find("Built Vercel Build Output API (static + edge functions).\nCollected"), std::string::npos) << out;
  EXPECT_NE(out.find("\xF0\x9F\x94\x91 DATABASE_URL set on Vercel project."), std::string::npos);
  EXPECT_NE(out.find("\nWaiting for deployment to be ready...\nDeployment is READY. Seeding data...\n"
                     "\xF0\x9F\x93\x8A Data seeding results:\n  - products: seeded 2 items\n  - orders: seeded 1 items"),
            std::string::npos)
      << out;
  // The scripted states are BUILDING, BUILDING, READY: a pause follows each of the first two polls
  // and none follows READY, so two pauses of the default 3000 ms are recorded.
  EXPECT_EQ(slept_, (std::vector<std::chrono::milliseconds>(2, std::chrono::milliseconds(3000))));
  const json::object d = last_deployment();
  EXPECT_EQ(d.at("env").as_object(), (json::object{{"DATABASE_URL", db}}));
  EXPECT_EQ(d.at("projectSettings").as_object(), (json::object{{"framework", nullptr}}));
  std::vector<std::string> files = uploaded_files();
  EXPECT_EQ(files, (std::vector<std::string>{
                       ".vercel/output/config.json",
                       ".vercel/output/functions/api/collections/handler.func/.vc-config.json",
                       ".vercel/output/functions/api/collections/handler.func/index.js",
                       ".vercel/output/functions/api/collections/handler.func/node_modules/@neondatabase/serverless/index.js",
                       ".vercel/output/static/assets/app.js", ".vercel/output/static/index.html"}));
  EXPECT_EQ(read_file(p / ".vercel/output/functions/api/collections/handler.func/.vc-config.json"),
            "{\"runtime\": \"edge\", \"entrypoint\": \"index.js\"}\n");
  const json::value config = json::parse(read_file(p / ".vercel/output/config.json"));
  EXPECT_EQ(config.at("routes").as_array().size(), 5u);
  // Routes are tried in order, so the seed route's first place keeps another pattern from taking a
  // seeding request.
  EXPECT_EQ(config.at("routes").at(0).at("src"), "/api/collections/(.+)/seed");
  const json::object s = state();
  EXPECT_EQ(s.at("projects").at(0).at("env").at(0).at("value"), json::value(db));
  // The id is kept outside the item's data, so seeding has to add it to each object. Key order
  // does not matter in the comparison, but the order of the items does.
  EXPECT_EQ(s.at("sites").at("prj_site").at("products"),
            (json::array{json::object{{"title", "Mug"}, {"id", "p1"}}, json::object{{"title", "Cup"}, {"id", "p2"}}}));
  // A second deployment finds the collections seeded.
  EXPECT_NE(deploy(p).find("  - products: already seeded (skipped)"), std::string::npos);
}

TEST_F(VercelDeployTest, ReadinessWaitEndsAfterFortyPollsAndAFailedSeedIsALine) {
  const fs::path p = collections_project();
  write_file(p / ".vercel/project.json", R"({"databaseUrl":"postgresql://u:p@h/db"})");
  projects::create_item("site", "products", std::string("p1"), json::object{});
  FakeHosting::get().admin("vercel/script", {{"states", json::array{"BUILDING"}}});
  const std::string out = deploy(p);
  EXPECT_NE(out.find("\xE2\x8F\xB3 Deployment state: TIMEOUT \xE2\x80\x94 data seed skipped."), std::string::npos) << out;
  // The default max_wait of 120 divided by 3 gives 40 polls. The fake keeps answering BUILDING,
  // and the pause also follows the last poll, so the number of pauses is 40 and not 39.
  EXPECT_EQ(slept_.size(), 40u);
  EXPECT_EQ(requests_to("GET", "/v13/deployments/").size(), 40u);

  // The site is ready but its seed route answers 503. That becomes a line in the results and does
  // not turn the deployment into an error; with state ERROR, further down, seeding is not tried.
  FakeHosting::get().admin("vercel/script", {{"states", json::array{"READY"}}, {"seed_status", 503}});
  EXPECT_NE(deploy(p).find("  - products: seed failed (503)"), std::string::npos);
  FakeHosting::get().admin("vercel/script", {{"states", json::array{"ERROR"}}});
  EXPECT_NE(deploy(p).find("\xE2\x9D\x8C Deployment failed \xE2\x80\x94 skipping data seed."), std::string::npos);
}

TEST_F(VercelDeployTest, ListAsksAtMostTwentyAndOneProductionAddressPerProject) {
  const fs::path p = vite_project();
  deploy(p);
  deploy(p, {{"production", true}});
  // The first alias is empty, so the lookup has to pass over it and take the next one.
  FakeHosting::get().admin("vercel/project", {{"name", "site"}, {"targets", json::object{{"production", json::object{{"alias", json::array{"", "site.example.app"}}}}}}});
  // The two deployments may have asked for the project themselves, so only the requests made after
  // this count belong to the list call.
  const auto before = requests_to("GET", "/v9/projects/").size();
  const std::string out = call(handle_vercel_list_deployments, {{"limit", 50}, {"project_name", "site"}});
  auto lists = requests_to("GET", "/v6/deployments");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].at("path"), "/v6/deployments?limit=20&projectId=site");
  EXPECT_EQ(requests_to("GET", "/v9/projects/").size() - before, 1u);
  // The newest deployment comes first. Both lines show the project's production address, the
  // preview one as well, and that address was fetched once for the two.
  EXPECT_EQ(out,
            "**Recent deployments** (2):\n\n"
            "- \xE2\x8F\xB3 **site** [production] QUEUED \xE2\x80\x94 https://site.example.app\n"
            "- \xE2\x8F\xB3 **site** [preview] QUEUED \xE2\x80\x94 https://site.example.app");
  FakeHosting::get().reset();
  EXPECT_EQ(call(handle_vercel_list_deployments, {}), "No deployments found.");
}

TEST_F(VercelDeployTest, StatusShowsTheLastErrorEventOfAFailedDeploymentOnly) {
  const fs::path p = vite_project();
  struct Case {
    std::string error_event;
    bool shown;
  };
  for (const Case& c : {Case{"Command \"npm run build\" exited with 1", true}, Case{"", false}}) {
    SCOPED_TRACE(c.error_event);
    json::object script{{"states", json::array{"ERROR"}}};
    // For the second case the key is left out altogether, so the failed deployment has no scripted
    // error event to show.
    if (!c.error_event.empty()) script["error_event"] = c.error_event;
    FakeHosting::get().admin("vercel/script", script);
    deploy(p);
    const std::string id(last_deployment().at("id").as_string());
    const std::string out = call(handle_vercel_deployment_status, {{"deployment_id", id}});
    EXPECT_EQ(out.rfind("\xE2\x9D\x8C **site** \xE2\x80\x94 ERROR\n- **ID**: `" + id + "`\n- **Target**: preview\n- **Creator**: octo\n- **URL**: https://", 0), 0u) << out;
    EXPECT_EQ(out.find("- **Error**: " + c.error_event) != std::string::npos, c.shown) << out;
    // Searching for the label alone also rules out an error line without text in the second case.
    EXPECT_EQ(out.find("- **Error**") != std::string::npos, c.shown) << out;
  }
  EXPECT_EQ(call(handle_vercel_deployment_status, {}), "Error: deployment_id is required");
  EXPECT_EQ(call(handle_vercel_deployment_status, {{"deployment_id", "dpl_none"}}).rfind("Error fetching deployment: 404", 0), 0u);
}

TEST_F(VercelDeployTest, MissingFolderAndRefusedTokenAreTexts) {
  EXPECT_EQ(deploy(dir_.path() / "nothing"), "Error: Directory not found: " + (dir_.path() / "nothing").string());
  EXPECT_EQ(call(handle_vercel_deploy, {}), "Error: No path provided");
  settings_.VERCEL_TOKEN = "wrong-token";
  // A token the service refuses comes back as an answer with its status, whereas an empty one, set
  // next, leaves the handler as a std::runtime_error.
  EXPECT_EQ(call(handle_vercel_list_deployments, {}).rfind("Error listing deployments: 403", 0), 0u);
  settings_.VERCEL_TOKEN.clear();
  auto ctx = tools::ToolContext::tunnel();
  // The temporary argument object lives until the end of the full expression, so the reference
  // held by the coroutine stays valid while run_io() drives it.
  EXPECT_THROW(run_io(handle_vercel_list_deployments(ctx, {})), std::runtime_error);
}

}  // namespace
}  // namespace vexo::skills
