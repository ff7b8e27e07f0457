// Everyday git on one application's own repository. Every value of a request reaches git as
// the argument of the route's own option or after "--end-of-options" or "--"; a branch name
// must pass `git check-ref-format --branch` and a commit name is first resolved to its full
// hash, so that no request value is ever read as an option or as a path.
#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "net/validate.h"
#include "text/text.h"
#include "vexo/apps/git.h"
#include "vexo/apps/project_folder.h"
#include "vexo/routers/applications/concerns.h"
#include "vexo/utils/utf8.h"

namespace vexo::routers::applications {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using apps::GitResult;
using apps::GitRun;
using apps::run_git;
using net::FieldType;

// Five fields split by "|||": full hash, short hash, subject, author name and relative date.
// log_entry reads them by position, so a change of order or number here must be made there as
// well.
constexpr std::string_view kLogFormat = "--format=%H|||%h|||%s|||%an|||%ar";

// An argument vector, built outside the co_await expression that takes it.
template <class... T>
std::vector<std::string> argv(T&&... a) {
  return {std::string(std::forward<T>(a))...};
}

// Run options for commands that talk to a remote (push, pull, fetch); only the timeout differs
// from the default.
GitRun network() {
  GitRun r;
  r.timeout = apps::kGitNetworkTimeout;
  return r;
}
// Run options with scoped turned off, used by git init and by the stage route's add, reset and rm.
GitRun plain() {
  GitRun r;
  r.scoped = false;
  return r;
}

// Each route takes its folder from here, so the name in the URL passes the same validation
// everywhere before git is given a folder.
fs::path app_folder(const net::Request& req) { return apps::_validate_project(req.path_param("name")); }

// The body as an object, or {} when a route takes an optional body and none came.
json::object optional_body(const net::Request& req, const net::Schema& schema) {
  // A body of white space alone counts as absent. The "{}" put in its place still goes through the
  // schema, which fills in the defaults; push and pull rely on that, as they read "force" and
  // "rebase" with at(), which throws on a missing key.
  if (halvo::text::trimmed(req.body).empty()) {
    net::Request empty;
    empty.body = "{}";
    return net::validate_body(empty, schema);
  }
  return net::validate_body(req, schema);
}

// Missing, null and non-text values all come back as empty text, so a caller cannot tell them from
// an empty string; push, for instance, treats them alike as "no remote given".
std::string text_of(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// A missing or non-array value gives an empty list, but one entry that is not text refuses the
// whole request. The callers build the full list before their first git command, so a bad entry
// cannot leave half of the files handled.
std::vector<std::string> text_list(const json::object& o, std::string_view key) {
  std::vector<std::string> out;
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_array()) return out;
  for (const auto& item : v->as_array()) {
    if (!item.is_string()) throw net::HttpError(422, "Every entry of '" + std::string(key) + "' must be text");
    out.emplace_back(item.as_string());
  }
  return out;
}

// On a detached HEAD git succeeds and prints nothing, so empty text means either that or a failed
// run. Callers decide what it stands for: status shows "HEAD", branches answers null, and push and
// remote name no branch.
net::awaitable<std::string> current_branch(const fs::path& folder) {
  GitResult r = co_await run_git(folder, argv("branch", "--show-current"));
  co_return r.ok() ? r.out : std::string();
}

// The full hash of a commit name, or the failed run.
struct Resolved {
  // Empty exactly when the name did not resolve; callers test this field, and failure has meaning
  // only then.
  std::string hash;
  GitResult failure;
};
net::awaitable<Resolved> resolve_commit(const fs::path& folder, const std::string& name) {
  // The ^{commit} suffix follows an annotated tag to its commit and makes the name of a tree or
  // blob fail. With --end-of-options a name that starts with "-" is still read as a revision.
  GitResult r = co_await run_git(folder, argv("rev-parse", "--verify", "--quiet", "--end-of-options", name + "^{commit}"));
  if (!r.ok() || r.out.empty()) {
    // With --quiet git says nothing about a name it cannot find, so a message is supplied for the
    // revert and reset routes to report.
    if (r.err.empty()) r.err = "fatal: bad revision '" + name + "'";
    // A run that succeeded but printed no hash is turned into a failed one, so that the failure
    // field does not hold a success.
    if (r.ok()) r.code = 1;
    Resolved failed;
    failed.failure = r;
    co_return failed;
  }
  Resolved found;
  // Used as it stands in later arguments, for example with "~1:" and a path appended, so the
  // output must hold the bare hash without a line break.
  found.hash = r.out;
  co_return found;
}

// The file's text (invalid UTF-8 replaced), or empty text when it cannot be read.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  // The test is on the input stream: inserting an empty buffer sets the fail bit on the string
  // stream, so checking that one would confuse an empty file with an unreadable one.
  return in ? halvo::text::repair_utf8(ss.str()) : std::string();
}

// Both flags depend on content as well as on the run. A failed old run with text on disk means a
// new file; a missing file with old text means a deleted one. If both sides are empty, neither
// flag is set.
json::object diff_answer(const GitResult& old_run, std::string new_content, bool old_failed_means_new,
                         bool deleted) {
  const std::string old_content = old_run.ok() ? old_run.out : std::string();
  json::object out{{"old_content", old_content}, {"new_content", new_content}};
  out["is_new_file"] = old_failed_means_new && !old_run.ok() && !new_content.empty();
  out["is_deleted"] = deleted && !old_content.empty();
  return out;
}

// Indexes without a bounds check, so p must hold the five fields of kLogFormat; callers pass only
// what split_log_line managed to split.
json::object log_entry(const std::vector<std::string>& p) {
  return json::object{{"hash", p[0]}, {"short_hash", p[1]}, {"message", p[2]}, {"author", p[3]}, {"date", p[4]}};
}

}  // namespace

// The handlers are coroutines written as lambdas without captures, so nothing in them refers to a
// closure that could be gone after a co_await; what they need later lives in their own locals or
// in req. Those that take a body validate it before git runs, and a git failure that matters
// becomes an HttpError.
net::Router git_routes() {
  net::Router r;
  r.post("/{name}/git/init", [](net::Request& req) -> net::awaitable<net::Response> {
    const fs::path folder = app_folder(req);
    std::error_code ec;
    // symlink_status does not follow links, so a .git that is a folder, a plain file (as in a
    // linked worktree) or even a broken link counts as present, and init is not run over it.
    if (fs::exists(fs::symlink_status(folder / ".git", ec)))
      co_return net::Response::json(json::object{{"status", "already_initialized"}});
    GitResult init = co_await run_git(folder, argv("init"), plain());
    if (!init.ok()) throw net::HttpError(500, "git init failed: " + init.err);
    // The results of add and commit are not looked at: in an empty folder there is nothing to
    // commit and git reports an error, yet the repository exists and the answer stays
    // "initialized".
    co_await run_git(folder, argv("add", "-A"));
    co_await run_git(folder, argv("commit", "-m", "Initial commit"));
    co_return net::Response::json(json::object{{"status", "initialized"}});
  });

  r.get("/{name}/git/status", [](net::Request& req) -> net::awaitable<net::Response> {
    const fs::path folder = app_folder(req);
    // Filled with neutral values first, so that a folder without a repository returns the same
    // keys and only "initialized" changes.
    json::object out{{"initialized", true}, {"branch", ""}, {"files", json::array()},
                     {"has_remote", false}, {"ahead", 0}, {"behind", 0}};
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder / ".git", ec))) {
      out["initialized"] = false;
      co_return net::Response::json(out);
    }
    std::string branch = co_await current_branch(folder);
    if (branch.empty()) branch = "HEAD";
    out["branch"] = branch;
    GitRun status_run;
    // A porcelain line starts with two status columns, and the first may be blank, as in " M
    // a.txt". Trimming the front of the output would shift that first line by one column and so
    // change both its status and its path.
    status_run.trim_output_end_only = true;
    const GitResult status = co_await run_git(folder, argv("status", "--porcelain"), status_run);
    std::map<std::string, apps::LineCounts> counts;
    // Compared with HEAD, so staged and unstaged changes are counted together. Without a first
    // commit the run fails and the map stays empty; files missing from the map, such as untracked
    // ones, show 0 lines.
    const GitResult numstat = co_await run_git(folder, argv("diff", "--numstat", "HEAD"));
    if (numstat.ok() && !numstat.out.empty()) {
      for (auto& [path, c] : apps::parse_numstat(numstat.out)) counts[path] = c;
    }
    // Lists files that are in the index although an ignore rule matches them, typically because
    // the rule was added after they were committed.
    const GitResult ignored_run = co_await run_git(folder, argv("ls-files", "--cached", "--ignored", "--exclude-standard"));
    std::vector<std::string> ignored = apps::output_lines(ignored_run.out);
    const std::set<std::string> ignored_set(ignored.begin(), ignored.end());
    json::array files;
    for (const std::string& line : apps::output_lines(status.out)) {
      for (const apps::GitFileStatus& e : apps::parse_porcelain_line(line)) {
        // Left out of the answer because the loop further down takes these files out of the index
        // in the same request.
        if (ignored_set.contains(e.path)) continue;
        const auto c = counts.find(e.path);
        files.push_back(json::object{{"path", e.path},
                                     {"status", e.status},
                                     {"staged", e.staged},
                                     {"added_lines", c == counts.end() ? 0 : c->second.added},
                                     {"removed_lines", c == counts.end() ? 0 : c->second.removed}});
      }
    }
    out["files"] = std::move(files);
    // Reading the status takes ignored files out of the index, so that they stop being tracked.
    for (const std::string& path : ignored) co_await run_git(folder, argv("rm", "-r", "--cached", "--quiet", "--", path));
    // Prints two numbers, commits only on the upstream and then commits only on HEAD. An output of
    // "2 5" therefore means 2 behind and 5 ahead, which is why behind is read first.
    const GitResult upstream =
        co_await run_git(folder, argv("rev-list", "--left-right", "--count", "--end-of-options", branch + "@{u}...HEAD"));
    bool counted = false;
    if (upstream.ok()) {
      std::istringstream in(upstream.out);
      long long behind = 0, ahead = 0;
      if (in >> behind >> ahead) {
        out["has_remote"] = true;
        out["behind"] = behind;
        out["ahead"] = ahead;
        counted = true;
      }
    }
    // Without an upstream, ahead and behind stay 0 and has_remote only says whether any remote is
    // configured.
    if (!counted) {
      const GitResult remotes = co_await run_git(folder, argv("remote"));
      out["has_remote"] = !remotes.out.empty();
    }
    co_return net::Response::json(out);
  });

  r.get("/{name}/git/diff", [](net::Request& req) -> net::awaitable<net::Response> {
    const std::string path = net::query_required(req, "path");
    const fs::path folder = app_folder(req);
    // The root is resolved before the file is checked against it, and the relative path is taken
    // from the same resolved root. With an unresolved root reached through a link, the result
    // could begin with ".." steps that git would not find in HEAD.
    const fs::path root = fs::canonical(folder);
    const fs::path file = apps::resolve_inside(root, path);
    const std::string rel = file.lexically_relative(root).generic_string();
    // Fails when HEAD has no such file or there is no commit yet; diff_answer then treats any text
    // on disk as a new file. The path needs forward slashes here, hence generic_string above.
    const GitResult old_run = co_await run_git(folder, argv("show", "HEAD:" + rel));
    std::string new_content;
    std::error_code ec;
    // Anything but a regular file keeps empty new content, while the separate existence test below
    // tells a deleted file from, say, a folder.
    if (fs::is_regular_file(file, ec)) new_content = read_text(file);
    const bool missing = !fs::exists(file, ec);
    co_return net::Response::json(diff_answer(old_run, std::move(new_content), true, missing));
  });

  r.get("/{name}/git/branches", [](net::Request& req) -> net::awaitable<net::Response> {
    const fs::path folder = app_folder(req);
    const std::string current = co_await current_branch(folder);
    // The format prints bare names, without the "* " that git puts before the current branch.
    const GitResult list = co_await run_git(folder, argv("branch", "--list", "--format=%(refname:short)"));
    if (!list.ok()) throw net::HttpError(500, "git branch failed: " + list.err);
    json::array branches;
    for (const std::string& b : apps::output_lines(list.out)) branches.emplace_back(b);
    json::object out;
    out["current"] = current.empty() ? json::value(nullptr) : json::value(current);
    out["branches"] = std::move(branches);
    co_return net::Response::json(out);
  });

  r.post("/{name}/git/commit", [](net::Request& req) -> net::awaitable<net::Response> {
    const json::object body = net::validate_body(
        req, {{"message", FieldType::String, true}, {"files", FieldType::Array, false}});
    const fs::path folder = app_folder(req);
    const std::vector<std::string> files = text_list(body, "files");
    // An empty list means the same as no list: everything is staged. With names given, only those
    // are added, but the commit records the whole index, so files staged earlier go in too. If one
    // add fails, the files before it stay staged.
    if (!files.empty()) {
      for (const std::string& f : files) {
        GitResult add = co_await run_git(folder, argv("add", "--", f));
        if (!add.ok()) throw net::HttpError(400, "git add failed for " + f + ": " + add.err);
      }
    } else {
      GitResult add = co_await run_git(folder, argv("add", "-A"));
      if (!add.ok()) throw net::HttpError(500, "git add -A failed: " + add.err);
    }
    GitResult commit = co_await run_git(folder, argv("commit", "-m", text_of(body, "message")));
    // Git writes "nothing to commit" to standard output, so the error text alone would leave this
    // common refusal without a reason.
    if (!commit.ok()) throw net::HttpError(400, "git commit failed: " + commit.err_or_out());
    co_return net::Response::json(json::object{{"status", "committed"}, {"output", commit.out}});
  });

  r.post("/{name}/git/push", [](net::Request& req) -> net::awaitable<net::Response> {
    const json::object body =
        optional_body(req, {{"force", FieldType::Bool, false, false}, {"remote", FieldType::String, false}});
    const fs::path folder = app_folder(req);
    const bool force = body.at("force").as_bool();
    const std::string remote = text_of(body, "remote");
    const std::string branch = co_await current_branch(folder);
    std::vector<std::string> args = {"push"};
    // The lease makes git refuse when the remote branch is no longer where the local tracking ref
    // last saw it, so commits pushed by others in the meantime are not overwritten.
    if (force) args.push_back("--force-with-lease");
    // Remote and branch are passed only as a pair; otherwise a bare push leaves both to the
    // repository's configuration.
    if (!remote.empty() && !branch.empty()) {
      args.push_back("--end-of-options");
      args.push_back(remote);
      args.push_back(branch);
    }
    GitResult push = co_await run_git(folder, args, network());
    // A bare push of a branch without an upstream fails with a hint to use --set-upstream. That
    // hint, matched in lower case, triggers one retry which names remote and branch and records
    // the upstream with -u, so later bare pushes work. A detached HEAD has no branch to name and
    // is not retried.
    if (!push.ok() && !branch.empty()) {
      const std::string lower = halvo::text::ascii_lower(push.err);
      if (lower.find("no upstream") != std::string::npos || lower.find("set-upstream") != std::string::npos) {
        std::vector<std::string> retry = {"push", "-u"};
        if (force) retry.push_back("--force-with-lease");
        retry.push_back("--end-of-options");
        retry.push_back(remote.empty() ? "origin" : remote);
        retry.push_back(branch);
        push = co_await run_git(folder, retry, network());
      }
    }
    if (!push.ok()) throw net::HttpError(500, "git push failed: " + push.err_or_out());
    co_return net::Response::json(json::object{{"status", "pushed"}, {"output", push.out_or_err()}});
  });

  r.post("/{name}/git/remote", [](net::Request& req) -> net::awaitable<net::Response> {
    const json::object body = net::validate_body(
        req, {{"url", FieldType::String, true}, {"remote_name", FieldType::String, false, "origin"}});
    const fs::path folder = app_folder(req);
    const std::string url = text_of(body, "url");
    const std::string name = text_of(body, "remote_name");
    const GitResult names = co_await run_git(folder, argv("remote"));
    const std::vector<std::string> have = names.ok() ? apps::output_lines(names.out) : std::vector<std::string>{};
    // "remote add" fails for a name that exists and "remote set-url" for one that does not, so the
    // list of names picks the command. The match is exact and case-sensitive.
    const bool known = std::find(have.begin(), have.end(), name) != have.end();
    std::vector<std::string> args = {"remote", known ? "set-url" : "add", "--end-of-options", name, url};
    GitResult set = co_await run_git(folder, args);
    if (!set.ok()) throw net::HttpError(400, "git remote failed: " + set.err_or_out());
    json::object out{{"status", "ok"}, {"remote", name}, {"url", url}};
    const std::string branch = co_await current_branch(folder);
    if (!branch.empty()) {
      std::vector<std::string> push_args = {"push", "-u", "--end-of-options", name, branch};
      GitResult push = co_await run_git(folder, push_args, network());
      // The remote is already stored at this point, so a failed push does not fail the request:
      // the answer keeps its success code, with status "remote_added" and the reason. A repository
      // without commits ends up here, as its branch has nothing to push. On a detached HEAD no
      // push is tried and the status stays "ok".
      if (!push.ok()) {
        out["status"] = "remote_added";
        out["push_error"] = push.err_or_out();
      }
    }
    co_return net::Response::json(out);
  });

  r.post("/{name}/git/checkout", [](net::Request& req) -> net::awaitable<net::Response> {
    const json::object body = net::validate_body(
        req, {{"branch", FieldType::String, true}, {"create", FieldType::Bool, false, false}});
    const fs::path folder = app_folder(req);
    const std::string branch = text_of(body, "branch");
    // Refuses names that begin with "-" or are malformed, such as "a..b", before the name reaches
    // checkout, where it stands ahead of the "--" and could otherwise be read as an option.
    GitResult check = co_await run_git(folder, argv("check-ref-format", "--branch", branch));
    if (!check.ok()) {
      if (check.err.empty()) check.err = "fatal: '" + branch + "' is not a valid branch name";
      throw net::HttpError(400, "git checkout failed: " + check.err_or_out());
    }
    GitResult run;
    if (body.at("create").as_bool()) {
      run = co_await run_git(folder, argv("checkout", "-b", branch));
      // Asking to create a branch that exists becomes a plain switch to it; any other failure of
      // -b is reported below.
      if (!run.ok() && run.err_or_out().find("already exists") != std::string::npos)
        run = co_await run_git(folder, argv("checkout", branch, "--"));
    } else {
      // The closing "--" marks the name as a branch. Without it, "git checkout src" with no branch
      // src but a folder of that name would restore the folder and throw away its changes.
      run = co_await run_git(folder, argv("checkout", branch, "--"));
    }
    if (!run.ok()) throw net::HttpError(400, "git checkout failed: " + run.err_or_out());
    co_return net::Response::json(json::object{{"status", "switched"}, {"branch", branch}});
  });

  r.post("/{name}/git/stage", [](net::Request& req) -> net::awaitable<net::Response> {
    const json::object body = net::validate_body(
        req, {{"files", FieldType::Array, true}, {"unstage", FieldType::Bool, false, false}});
    const fs::path folder = app_folder(req);
    const bool unstage = body.at("unstage").as_bool();
    // Files are handled one by one, so an error leaves the ones before it already staged or
    // unstaged.
    for (const std::string& f : text_list(body, "files")) {
      if (unstage) {
        // Resets the index entry to what HEAD has and leaves the working file alone. Before the
        // first commit HEAD does not resolve and this fails, so the file is taken out of the index
        // with rm --cached instead.
        GitResult reset = co_await run_git(folder, argv("reset", "HEAD", "--", f), plain());
        if (reset.ok()) continue;
        GitResult rm = co_await run_git(folder, argv("rm", "--cached", "--", f), plain());
        if (!rm.ok()) throw net::HttpError(400, "git unstage failed for " + f + ": " + rm.err);
      } else {
        GitResult add = co_await run_git(folder, argv("add", "--", f), plain());
        if (!add.ok()) throw net::HttpError(400, "git stage failed for " + f + ": " + add.err);
      }
    }
    co_return net::Response::json(json::object{{"status", "ok"}});
  });

  r.post("/{name}/git/restore", [](net::Request& req) -> net::awaitable<net::Response> {
    const json::object body = net::validate_body(req, {{"files", FieldType::Array, true}});
    const fs::path folder = app_folder(req);
    for (const std::string& f : text_list(body, "files")) {
      // Takes the content from the index, so staged changes survive and only unstaged ones are
      // dropped.
      GitResult restore = co_await run_git(folder, argv("restore", "--", f));
      if (restore.ok()) continue;
      // Restore fails for a path git does not track. For that case undoing the change means
      // deleting the file or folder from disk, and git keeps no copy of it.
      GitResult clean = co_await run_git(folder, argv("clean", "-fd", "--", f));
      // Reports the error of the restore, the command that was really asked for; clean is only the
      // fallback.
      if (!clean.ok()) throw net::HttpError(400, "git restore failed for " + f + ": " + restore.err);
    }
    co_return net::Response::json(json::object{{"status", "ok"}});
  });

  r.post("/{name}/git/pull", [](net::Request& req) -> net::awaitable<net::Response> {
    const json::object body = optional_body(req, {{"rebase", FieldType::Bool, false, false}});
    const fs::path folder = app_folder(req);
    std::vector<std::string> args = {"pull"};
    // Replays local commits on top of the fetched ones; without it the pull strategy is left to
    // git's configuration.
    if (body.at("rebase").as_bool()) args.push_back("--rebase");
    GitResult pull = co_await run_git(folder, args, network());
    if (!pull.ok()) throw net::HttpError(500, "git pull failed: " + pull.err_or_out());
    co_return net::Response::json(json::object{{"status", "pulled"}, {"output", pull.out_or_err()}});
  });

  r.post("/{name}/git/fetch", [](net::Request& req) -> net::awaitable<net::Response> {
    const fs::path folder = app_folder(req);
    std::vector<std::string> args = {"fetch"};
    // This remote comes from the query string and not from a body. Absent or empty, it is left out
    // and git picks its default remote.
    if (auto remote = net::query_string(req, "remote"); remote && !remote->empty()) {
      args.push_back("--end-of-options");
      args.push_back(*remote);
    }
    GitResult fetch = co_await run_git(folder, args, network());
    if (!fetch.ok()) throw net::HttpError(500, "git fetch failed: " + fetch.err_or_out());
    co_return net::Response::json(json::object{{"status", "fetched"}, {"output", fetch.out_or_err()}});
  });

  r.post("/{name}/git/stash", [](net::Request& req) -> net::awaitable<net::Response> {
    const json::object body = net::validate_body(
        req, {{"action", FieldType::String, true}, {"message", FieldType::String, false, "Auto stash"}});
    const fs::path folder = app_folder(req);
    const std::string action = text_of(body, "action");
    std::vector<std::string> args;
    // Only these three words reach git, each as a fixed argument, and anything else is refused
    // before a command runs. The message is used by push alone, as the value of -m.
    if (action == "push") {
      args = {"stash", "push", "-m", text_of(body, "message")};
    } else if (action == "pop") {
      args = {"stash", "pop"};
    } else if (action == "list") {
      args = {"stash", "list"};
    } else {
      throw net::HttpError(400, "Invalid stash action: " + action);
    }
    GitResult stash = co_await run_git(folder, args);
    if (!stash.ok()) throw net::HttpError(500, "git stash " + action + " failed: " + stash.err_or_out());
    co_return net::Response::json(json::object{{"status", action}, {"output", stash.out_or_err()}});
  });

  r.get("/{name}/git/log", [](net::Request& req) -> net::awaitable<net::Response> {
    const std::int64_t limit = net::query_int(req, "limit", 50);
    const fs::path folder = app_folder(req);
    // --format has to follow --oneline, because the last format option wins. The limit is joined
    // to -n as a single argument, so 20 becomes "-n20". A repository without commits makes git log
    // fail and gives a 500.
    GitResult log = co_await run_git(folder, argv("log", "--oneline", std::string(kLogFormat), "-n" + std::to_string(limit)));
    if (!log.ok()) throw net::HttpError(500, "git log failed: " + log.err_or_out());
    json::array entries;
    for (const std::string& line : apps::output_lines(log.out)) {
      // A line that does not split into the expected fields is left out instead of failing the
      // whole list.
      if (auto parts = apps::split_log_line(line)) entries.push_back(log_entry(*parts));
    }
    co_return net::Response::json(entries);
  });

  r.get("/{name}/git/log/{commit_hash}", [](net::Request& req) -> net::awaitable<net::Response> {
    const fs::path folder = app_folder(req);
    // Any name of a commit works here, a short hash or a branch as well as a full hash; the
    // commands below receive only the resolved hash.
    const Resolved commit = co_await resolve_commit(folder, req.path_param("commit_hash"));
    if (commit.hash.empty()) throw net::HttpError(404, "Commit not found");
    GitResult log = co_await run_git(folder, argv("log", "-1", std::string(kLogFormat), commit.hash, "--"));
    if (!log.ok()) throw net::HttpError(404, "Commit not found");
    auto parts = apps::split_log_line(log.out);
    if (!parts) throw net::HttpError(500, "Failed to parse commit");
    json::object out = log_entry(*parts);
    json::array files;
    // Compares the commit with its parent. For a first commit or a merge, diff-tree prints nothing
    // by default, so the file list stays empty.
    GitResult numstat = co_await run_git(folder, argv("diff-tree", "--no-commit-id", "-r", "--numstat", commit.hash));
    if (numstat.ok() && !numstat.out.empty()) {
      std::map<std::string, std::string> statuses;
      // The first run gives line counts but not the kind of change, so a second one supplies the
      // kind and the two are joined by path.
      GitResult names = co_await run_git(folder, argv("diff-tree", "--no-commit-id", "-r", "--name-status", commit.hash));
      for (const std::string& line : apps::output_lines(names.out)) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos || tab == 0) continue;
        const char c = line[0];
        // The first letter is the kind and the path follows the last tab: "A\tsrc/a.txt" stores
        // "added" under "src/a.txt". In a rename line, which has two paths, the last tab picks the
        // new one. Other letters count as modified.
        statuses[line.substr(line.rfind('\t') + 1)] = c == 'A' ? "added" : c == 'D' ? "deleted" : c == 'R' ? "renamed" : "modified";
      }
      for (const auto& [path, counts] : apps::parse_numstat(numstat.out)) {
        const auto s = statuses.find(path);
        files.push_back(json::object{{"path", path},
                                     {"status", s == statuses.end() ? "modified" : s->second},
                                     {"added_lines", counts.added},
                                     {"removed_lines", counts.removed}});
      }
    }
    out["files"] = std::move(files);
    co_return net::Response::json(out);
  });

  r.get("/{name}/git/log/{commit_hash}/diff", [](net::Request& req) -> net::awaitable<net::Response> {
    const std::string path = net::query_required(req, "path");
    const fs::path folder = app_folder(req);
    const Resolved commit = co_await resolve_commit(folder, req.path_param("commit_hash"));
    GitResult old_run;
    GitResult new_run;
    // Both runs start out as failed, so an unknown commit skips git and answers with empty
    // contents and both flags false, where the route above answers 404.
    old_run.code = new_run.code = 1;
    if (!commit.hash.empty()) {
      // "~1" is the first parent. A first commit has none, so this run fails and the file shows as
      // new. The path comes after the hash and colon in the same argument and so cannot be read as
      // an option.
      old_run = co_await run_git(folder, argv("show", commit.hash + "~1:" + path));
      new_run = co_await run_git(folder, argv("show", commit.hash + ":" + path));
    }
    const std::string new_content = new_run.ok() ? new_run.out : std::string();
    const std::string old_content = old_run.ok() ? old_run.out : std::string();
    json::object out{{"old_content", old_content}, {"new_content", new_content}};
    out["is_new_file"] = !old_run.ok() && !new_content.empty();
    // Here a deletion shows as the path missing from the commit while its parent still had text
    // for it; no file on disk is consulted.
    out["is_deleted"] = !new_run.ok() && !old_content.empty();
    co_return net::Response::json(out);
  });

  r.post("/{name}/git/revert", [](net::Request& req) -> net::awaitable<net::Response> {
    const json::object body = net::validate_body(req, {{"hash", FieldType::String, true}});
    const fs::path folder = app_folder(req);
    const Resolved commit = co_await resolve_commit(folder, text_of(body, "hash"));
    if (commit.hash.empty()) throw net::HttpError(500, "git revert failed: " + commit.failure.err_or_out());
    // --no-commit puts the inverse change into the index and the working files without recording
    // it, so a later commit is needed to keep it.
    GitResult revert = co_await run_git(folder, argv("revert", "--no-commit", commit.hash));
    if (!revert.ok()) throw net::HttpError(500, "git revert failed: " + revert.err_or_out());
    co_return net::Response::json(json::object{{"status", "reverted"}, {"output", revert.out_or_err()}});
  });

  r.post("/{name}/git/reset", [](net::Request& req) -> net::awaitable<net::Response> {
    const json::object body = net::validate_body(
        req, {{"hash", FieldType::String, true}, {"mode", FieldType::String, false, "mixed"}});
    const std::string mode = text_of(body, "mode");
    // The mode is appended to "--" below, so without this check the request could choose any
    // option of git reset.
    if (mode != "soft" && mode != "mixed" && mode != "hard")
      throw net::HttpError(400, "Invalid reset mode: " + mode + ". Must be one of ('soft', 'mixed', 'hard')");
    const fs::path folder = app_folder(req);
    const Resolved commit = co_await resolve_commit(folder, text_of(body, "hash"));
    if (commit.hash.empty()) throw net::HttpError(500, "git reset failed: " + commit.failure.err_or_out());
    // Soft moves only the branch, mixed also resets the index, and hard overwrites tracked working
    // files too, which loses uncommitted changes. The closing "--" makes git read the hash as a
    // commit and not as a path.
    GitResult reset = co_await run_git(folder, argv("reset", "--" + mode, commit.hash, "--"));
    if (!reset.ok()) throw net::HttpError(500, "git reset failed: " + reset.err_or_out());
    co_return net::Response::json(json::object{{"status", "reset"}, {"output", reset.out_or_err()}});
  });
  return r;
}

}  // namespace vexo::routers::applications
