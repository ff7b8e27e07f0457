// github_push of a project of 5,000 files to the hosting fake's git over HTTP (Debian's git
// http-backend), against `git add -A && git commit && git push` run directly on a copy of the
// same folder to the same fake, same run, same credentials header. Each round pushes a first
// commit into a new, empty repository; both folders are git repositories with their origin
// set beforehand. Figures: medians of GITHUB_PUSH_BENCH_ROUNDS rounds (3). Goal: ours at most
// 1.2 × the direct run.
//   build/release/bench/github_push_bench
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <spdlog/spdlog.h>

#include "loop_bench.h"
#include "net/client.h"
#include "process/spawn.h"
#include "timing.h"
#include "vexo/config/settings.h"
#include "vexo/skills/github_handlers.h"

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Setup happens once: a private git home, the fake hosting server as a child process, a registered
// user with its token, and one generated source tree. Each round then runs the skill and plain git
// in turn, each on a fresh copy with a new repository of the same name on the fake, and only the
// add, commit and push work is timed. The ports parsed from the fake's start line feed every URL,
// so the fake must be up before anything else talks to it. A failing step ends the program with
// status 1, so medians are printed only when all rounds succeeded.
constexpr int kFiles = 5000;
constexpr const char* kToken = "ghp_benchToken0123456789";

// Unset, non-numeric, zero and negative values all fall back to 3, since atoi gives 0 for text it
// cannot read.
int rounds() {
  const char* v = std::getenv("GITHUB_PUSH_BENCH_ROUNDS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 3;
}

// The fake's ports, from its start line FAKE_HOSTING={"admin":…,"github":…,"git":…}.
struct Fake {
  pid_t pid = -1;
  // Held as long as the fake runs: with the read end closed, a later write by the fake to its
  // stdout would fail with a broken pipe.
  halvo::process::Fd out;
  std::map<std::string, int> ports;
  // An unknown service name throws from at() rather than yielding a URL with a wrong port.
  std::string url(const std::string& s) const { return "http://127.0.0.1:" + std::to_string(ports.at(s)); }
};

Fake start_fake() {
  const fs::path dir = HALVO_FAKE_HOSTING_DIR;
  // Only the folder's presence is checked, so the install runs once and later runs start the fake
  // straight away.
  if (!fs::exists(dir / "node_modules")) {
    halvo::process::Spec npm;
    npm.argv = {"npm", "ci", "--prefer-offline", "--no-audit", "--no-fund", "--loglevel=error"};
    npm.env = halvo::process::Environment::current();
    npm.cwd = dir;
    if (halvo::process::run_captured(npm, std::chrono::minutes(5)).exit_code != 0) {
      std::fprintf(stderr, "npm ci failed in %s\n", dir.c_str());
      std::exit(1);
    }
  }
  halvo::process::Spec spec;
  spec.argv = {"node", "--import", "tsx", "src/main.ts"};
  spec.env = halvo::process::Environment::current();
  spec.cwd = dir;
  spec.out = halvo::process::Stream::pipe();
  auto started = halvo::process::spawn(spec);
  Fake f;
  f.pid = started.pid;
  f.out = std::move(started.out);
  std::string text;
  char buf[512];
  // A read may bring just part of the line, so the text grows until a newline is in it. End of
  // file or an error before that means no start line will come, and what was read so far is
  // printed.
  while (text.find('\n') == std::string::npos) {
    const auto n = ::read(f.out.get(), buf, sizeof buf);
    if (n <= 0) {
      std::fprintf(stderr, "the hosting fake did not start: %s\n", text.c_str());
      std::exit(1);
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  const auto at = text.find("FAKE_HOSTING=");
  // 13 is the length of "FAKE_HOSTING=". With the marker at 0 and the newline at 60, this takes 47
  // characters from 13, the JSON without its newline.
  const json::value line = json::parse(text.substr(at + 13, text.find('\n', at) - at - 13));
  for (const auto& [name, port] : line.as_object()) f.ports[std::string(name)] = port.to_number<int>();
  return f;
}

void post(const std::string& url, const std::string& body, const std::string& auth = "") {
  net::ClientRequest req;
  req.method = "POST";
  req.url = url;
  req.headers.set("Content-Type", "application/json");
  if (!auth.empty()) req.headers.set("Authorization", auth);
  req.body = body;
  auto res = bench::run(net::http_client().fetch(std::move(req)));
  // Redirects count as failures too; a setup request that did not succeed would make the later
  // pushes meaningless.
  if (res.status >= 300) {
    std::fprintf(stderr, "%s: %d %s\n", url.c_str(), res.status, res.body.c_str());
    std::exit(1);
  }
}

int git(const fs::path& dir, const std::string& script, const std::vector<std::pair<std::string, std::string>>& env = {}) {
  halvo::process::Spec spec;
  spec.argv = {"/bin/sh", "-c", script};
  spec.env = halvo::process::Environment::current();
  // Added on top of the inherited environment, so the script still finds PATH and the rest.
  for (const auto& [k, v] : env) spec.env.set(k, v);
  spec.cwd = dir;
  spec.err = halvo::process::Stream::null();
  return halvo::process::run_captured(spec, std::chrono::minutes(5)).exit_code;
}

// 5,000 files of about 1 KB in 50 folders of two levels.
void write_project(const fs::path& dir) {
  std::string text;
  for (int i = 0; i < 16; ++i) text += "export const line" + std::to_string(i) + " = \"some text of the page\";\n";
  for (int i = 0; i < kFiles; ++i) {
    // 5 divides 50, so the second level follows from the first: files 7, 57 and 107 all land in
    // src7/part2. That gives 50 leaf folders of 100 files each.
    const fs::path sub = dir / ("src" + std::to_string(i % 50)) / ("part" + std::to_string(i % 5));
    fs::create_directories(sub);
    // The number in the first line makes every file's content distinct; git would otherwise store
    // identical files as a single blob and have far less to push.
    std::ofstream(sub / ("file" + std::to_string(i) + ".js")) << "// " << i << "\n" << text;
  }
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::warn);
  // The process id keeps the folders of simultaneous runs apart.
  const fs::path dir = fs::temp_directory_path() / ("github-push-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "home");
  // A commit needs an identity, and the direct run pushes a branch called main, so both are fixed
  // here instead of depending on the user's own git configuration.
  std::ofstream(dir / "home" / ".gitconfig") << "[user]\n\tname = Bench\n\temail = bench@example.invalid\n[init]\n\tdefaultBranch = main\n";
  ::setenv("HOME", (dir / "home").c_str(), 1);

  Fake fake = start_fake();
  ::setenv("GITHUB_API_URL", fake.url("github").c_str(), 1);
  ::setenv("GITHUB_WEB_URL", fake.url("git").c_str(), 1);
  auto& settings = vexo::config::install_settings(vexo::config::Settings::build(
      vexo::config::EnvMap{{"HALVO_PHONE_DATA_PATH", (dir / "data").string()}, {"GITHUB_TOKEN", kToken}}, dir / "program"));
  settings.ensure_data_directories();
  settings.GITHUB_TOKEN = kToken;
  // The user's login is the owner part of the remote URLs below, and its token is the one both
  // runs present.
  post(fake.url("admin") + "/__admin/github/users", json::serialize(json::object{{"login", "bench"}, {"token", kToken}}));

  const fs::path source = dir / "source";
  write_project(source);
  const auto header = vexo::skills::github_push_environment(kToken);

  std::vector<double> ours;
  std::vector<double> direct;
  for (int round = 0; round < rounds(); ++round) {
    for (const bool mine : {true, false}) {
      const std::string name = std::string(mine ? "ours" : "direct") + std::to_string(round);
      const fs::path folder = dir / name;
      // A fresh copy for each run, so neither finds an index or objects left by the other.
      fs::copy(source, folder, fs::copy_options::recursive);
      post(fake.url("github") + "/user/repos", json::serialize(json::object{{"name", name}}), std::string("token ") + kToken);
      if (git(folder, "git init -q && git remote add origin " + fake.url("git") + "/bench/" + name + ".git") != 0) {
        std::fprintf(stderr, "git init failed\n");
        return 1;
      }
      // The clock starts after the copy, the repository's creation and git init, so none of them
      // counts for either side.
      const auto t = bench::Clock::now();
      if (mine) {
        auto ctx = vexo::tools::ToolContext::tunnel();
        json::object args{{"path", folder.string()}};
        const std::string result = bench::run(vexo::skills::handle_github_push(ctx, args));
        // The time is taken before the result is checked, which keeps the check and the printing
        // out of the figure.
        ours.push_back(bench::ms_since(t));
        std::fprintf(stderr, "round %d: github_push %.0f ms\n", round, ours.back());
        // The handler answers with text, so success is recognised by the phrase naming this
        // round's repository.
        if (result.find("Pushed to **bench/" + name + "**") == std::string::npos) {
          std::fprintf(stderr, "push failed: %s\n", result.c_str());
          return 1;
        }
      } else {
        // The chain stops at the first failing command, and its status is what the check below
        // sees.
        const int code = git(folder, "git add -A && git commit -q -m 'Update from Zarel' && git push -q -u origin main", header);
        direct.push_back(bench::ms_since(t));
        std::fprintf(stderr, "round %d: git directly %.0f ms\n", round, direct.back());
        if (code != 0) {
          std::fprintf(stderr, "direct push failed\n");
          return 1;
        }
      }
      fs::remove_all(folder);
    }
  }
  const double a = bench::pct(ours, 0.5);
  const double b = bench::pct(direct, 0.5);
  // The goal is only printed: 1300 ms against 1000 ms shows ratio 1.30 and still exits with 0.
  std::printf("github_push of %d files: %.0f ms, git add/commit/push directly: %.0f ms (medians of %d), ratio %.2f (goal <= 1.2)\n",
              kFiles, a, b, rounds(), a / b);
  ::kill(fake.pid, SIGTERM);
  // Reaps the fake before the folder tree is removed.
  halvo::process::wait(fake.pid);
  fs::remove_all(dir);
  return 0;
}
