// Searching file contents and names: ripgrep when it is on the path, else our own walk, which
// runs off the event loop and ends on the conversation's stop or its deadline.
#include <fnmatch.h>
#include <regex.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "net/runtime.h"
#include "process/spawn.h"
#include "vexo/config/child_env.h"
#include "vexo/config/settings.h"
#include "vexo/security/sandbox.h"
#include "vexo/tools/child_run.h"
#include "vexo/tools/families.h"
#include "vexo/tools/search_tools.h"
#include "vexo/tools/utf8_text.h"
#include "vexo/utils/utf8.h"

namespace vexo::tools {

// Answers three tools that search file contents or file names below one folder, or in a single
// file. A call first goes through checked_root, which turns the model's path into a SearchRoot or
// a refusal text. ripgrep is tried next; when it is absent, switched off or gives nothing usable,
// the walk does the search off the event loop under a WalkLimit. Both routes of grep end in the
// same format functions, while glob_files writes its own list, and search_files is grep with fewer
// arguments. The options returned here are one shared object, read anew at each search.
SearchOptions& search_options() {
  static SearchOptions o;
  return o;
}

}  // namespace vexo::tools

namespace vexo::tools::families {

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
template <class T>
using awaitable = asio::awaitable<T>;

// Upper bound on what the model may ask for: a max_results of 2000 is cut to 500 in grep and
// glob_files, and so in search_files, which goes through grep.
constexpr long long kMaxResults = 500;
// A run that reaches this is dropped whole and the walk starts from the beginning, so a slow
// search can take this long plus the walk's own deadline.
constexpr auto kRipgrepTimeout = std::chrono::seconds(60);  // 30 s to start, 30 s to run

// Exact names, matched at any depth. Both routes read this list, ripgrep as "!name" globs and the
// walks through skipped_dir, so one edit changes both.
constexpr std::string_view kSkipDirs[] = {"dist",  "__pycache__", "node_modules", ".hg",    ".git",
                                          ".svn",  ".next",       ".vite",        ".cache", ".turbo"};
// Entries must be lower case and start with the dot, because binary_ext lowers the extension
// before it compares. Only grep's own walk uses the list; ripgrep detects binary files by their
// content.
constexpr std::string_view kBinaryExts[] = {
    ".7z",  ".avi", ".bz2",  ".db",  ".dll", ".doc",  ".dylib", ".eot", ".exe",  ".gif",  ".gz",  ".ico",
    ".jpeg", ".jpg", ".mov", ".mp3", ".mp4", ".ogg",  ".pdf",   ".png", ".ppt",  ".pyc",  ".pyo", ".rar",
    ".so",  ".sqlite", ".svg", ".tar", ".ttf", ".wav", ".webm", ".webp", ".woff", ".woff2", ".xls", ".zip"};

bool skipped_dir(std::string_view name) {
  return std::find(std::begin(kSkipDirs), std::end(kSkipDirs), name) != std::end(kSkipDirs);
}

// Only the last extension counts: "a.tar.GZ" gives ".GZ", lowered to ".gz", which is in the list.
// A name without an extension passes as text.
bool binary_ext(const fs::path& p) {
  std::string e = p.extension().string();
  for (auto& c : e) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return std::find(std::begin(kBinaryExts), std::end(kBinaryExts), e) != std::end(kBinaryExts);
}

// Only exactly 1 drops the suffix: 1 gives "1 match", while 0 gives "0 matches".
std::string plural(long long n, std::string_view word, std::string_view suffix) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : std::string(suffix));
}

std::string rtrim(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n' ||
                        s.back() == '\v' || s.back() == '\f'))
    s.remove_suffix(1);
  return std::string(s);
}

// Leading blanks go too, so a line shown through this loses its indentation; rtrim alone keeps it.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' ||
                        s.front() == '\n' || s.front() == '\v' || s.front() == '\f'))
    s.remove_prefix(1);
  return rtrim(s);
}

// A path under the root as the model wrote it is shown relative to it.
std::string display_path(const std::string& path, const std::string& root) {
  // Trailing slashes are dropped so that "/a/b/" and "/a/b" act alike. The root "/" keeps its
  // slash, and paths below it are then shown whole.
  std::string r = root;
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  // The test for the slash keeps a sibling from passing as a child: with root "/a/b", "/a/b/c.txt"
  // becomes "c.txt", but "/a/bc" has 'c' at that place and stays as it is.
  if (path.size() > r.size() && path.compare(0, r.size(), r) == 0 && path[r.size()] == '/') {
    return path.substr(r.size() + 1);
  }
  return path;
}

// A file that cannot be examined, for instance one deleted since it was found, gets time 0 and so
// sorts last instead of failing the answer. The nanoseconds go in as a fraction so that files
// written within one second can still be ordered.
double mtime_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

// Newest first; equal times keep their order.
template <class T, class PathOf>
void by_mtime(std::vector<T>& items, PathOf path_of) {
  // Each time is read once, before sorting. Asking for it inside the comparison would cost a
  // system call each time, and a file written meanwhile could make the order contradict itself.
  std::vector<std::pair<double, T>> keyed;
  // std::move only casts here; the time is already computed when emplace_back moves the item, so
  // path_of still sees it intact.
  for (auto& it : items) keyed.emplace_back(mtime_of(path_of(it)), std::move(it));
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  items.clear();
  for (auto& [t, it] : keyed) items.push_back(std::move(it));
}

// The part of an answer that belongs to one file; the lines are already formatted for display,
// with "  ---" standing between separate stretches.
struct Group {
  std::string path;
  std::vector<std::string> lines;
};

std::string format_groups(std::vector<Group> groups, const std::string& root, long long max_results) {
  by_mtime(groups, [](const Group& g) { return g.path; });
  long long count = 0;
  for (const auto& g : groups) {
    for (const auto& l : g.lines) count += l != "  ---";
  }
  std::string out = "Found " + plural(count, "match", "es") + " in " +
                    plural(static_cast<long long>(groups.size()), "file", "s");
  // The note also appears when the count exactly equals the limit: the walk stops there and cannot
  // tell whether more would have followed.
  if (count >= max_results) out += " (limit: " + std::to_string(max_results) + ")";
  out += ":\n";
  for (const auto& g : groups) {
    out += "\n" + display_path(g.path, root) + ":";
    for (const auto& l : g.lines) out += "\n" + l;
    out += "\n";
  }
  return out;
}

// The ripgrep route passes its limit; the walk passes none, and its header then carries no limit
// note.
std::string format_files(std::vector<std::string> files, const std::string& root,
                         std::optional<long long> limit_note) {
  by_mtime(files, [](const std::string& f) { return f; });
  std::string out = "Found " + plural(static_cast<long long>(files.size()), "file", "s") + " with matches";
  if (limit_note && static_cast<long long>(files.size()) >= *limit_note) {
    out += " (limit: " + std::to_string(*limit_note) + ")";
  }
  out += ":\n";
  for (const auto& f : files) out += "\n" + display_path(f, root);
  return out;
}

std::string format_counts(std::vector<std::pair<std::string, long long>> counts, const std::string& root,
                          long long max_results) {
  // Most matches first; files with equal counts stay in the order they were found.
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // Cutting after the sort keeps the files with the most matches, and the sum covers only those
  // kept: counts 2, 9 and 5 with a limit of 2 leave 9 and 5, shown as 14 total matches in 2 files.
  if (static_cast<long long>(counts.size()) > max_results) counts.resize(static_cast<std::size_t>(max_results));
  long long sum = 0;
  for (const auto& c : counts) sum += c.second;
  std::string out = "Found " + plural(sum, "total match", "es") + " in " +
                    plural(static_cast<long long>(counts.size()), "file", "s") + ":\n";
  for (const auto& [path, n] : counts) out += "\n  " + display_path(path, root) + ": " + plural(n, "match", "es");
  return out;
}

std::vector<std::string> split_output(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // The "<=" lets the empty piece after a last line break through: "a\n" gives "a" and "", and
  // empty text gives one empty line. Callers that collect paths drop the empty ones.
  while (start <= text.size()) {
    const auto nl = text.find('\n', start);
    lines.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// The folder or file searched: as the model gave it (for the answers), resolved (what is
// searched and what paths are shown relative to), and the backend's own files, never read.
struct SearchRoot {
  std::string given;
  fs::path resolved;
  std::vector<fs::path> protect;
};

struct GrepArgs {
  std::string pattern, root;  // root: as the model gave it
  SearchRoot where;
  std::string include;
  bool case_sensitive = false, multiline = false;
  long long max_results = 100, before = 0, after = 0;
  // "files" and "count" are recognised; any other value is handled as content on both routes.
  std::string mode = "content";
};

// ---- ripgrep ----

std::optional<fs::path> ripgrep() {
  // Switching the option off sends each search to our own walk.
  if (!search_options().use_ripgrep) return std::nullopt;
  // The program is looked up in the PATH of the child environment, the same environment
  // run_ripgrep starts it with.
  const auto env = config::child_environment();
  return halvo::process::find_program("rg", env.get("PATH").value_or(""));
}

// A glob that matches exactly `rel` (a path below the folder ripgrep runs in), with the glob's
// special characters escaped.
std::string anchored_glob(const fs::path& rel) {
  // The leading slash ties the glob to the folder ripgrep runs in; without it a file of the same
  // name deeper down would be excluded too. "data/a[1].db" becomes "/data/a\[1\].db".
  std::string out = "/";
  for (const char c : rel.string()) {
    if (std::string_view("\\*?[]{}!").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The output of a ripgrep run over `where`, or nothing when the search should fall back to our
// walk. `args` are the options; the root comes after "--", so that nothing given by the model
// is read as an option, and the backend's own files below it are excluded. ripgrep runs in the
// searched folder, which its anchored globs are relative to.
awaitable<std::optional<ChildResult>> run_ripgrep(const fs::path& rg, std::vector<std::string> args,
                                                  const SearchRoot& where) {
  std::error_code ec;
  const bool folder = fs::is_directory(where.resolved, ec);
  // For a single file the run takes place in its parent folder, since a working directory must be
  // a folder.
  const fs::path base = folder ? where.resolved : where.resolved.parent_path();
  // These globs are added after the caller's own. ripgrep lets the later of two matching globs
  // win, so an include pattern from the model cannot bring a protected file back; keep this order.
  for (const auto& p : where.protect) {
    // Only paths strictly below the base get a glob: with base "/w", "/w/conf/k.json" gives
    // "!/conf/k.json". Files elsewhere are outside what this run searches.
    if (p != base && security::is_within(p, base)) {
      args.emplace_back("--glob");
      args.push_back("!" + anchored_glob(p.lexically_relative(base)));
    }
  }
  ChildRun run;
  run.spec.argv = {rg.string()};
  run.spec.argv.insert(run.spec.argv.end(), args.begin(), args.end());
  run.spec.argv.emplace_back("--");
  run.spec.argv.push_back(where.resolved.string());
  run.spec.cwd = base;
  run.spec.env = config::child_environment();
  run.timeout = kRipgrepTimeout;
  try {
    ChildResult r = co_await run_child(std::move(run));
    // The output of a run cut short would read like a complete answer, so it is thrown away and
    // the walk takes over.
    if (r.timed_out) co_return std::nullopt;
    co_return r;
  } catch (const std::system_error&) {
    // A run that ends in a system error, such as a program that cannot be started, counts as no
    // ripgrep at all rather than as a failure of the tool.
    co_return std::nullopt;
  }
}

// ripgrep can print the bytes of a file as they are; decoding and encoding again leaves valid
// UTF-8 for the answer.
std::string decoded(std::string_view s) { return trim(utils::utf8_encode(utils::utf8_decode(s))); }

// The ripgrep answer of grep, or nothing to fall back to our walk.
awaitable<std::optional<std::string>> grep_with_ripgrep(const fs::path& rg, const GrepArgs& a) {
  std::vector<std::string> args;
  if (a.mode == "files") {
    args = {"-l"};
  } else if (a.mode == "count") {
    args = {"-c"};
  } else {
    // "-H" prints the path even when a single file is searched, and "|" separates the fields so
    // that the parsing below can split on it. "--max-count" holds per file, not for the whole run.
    args = {"-nH", "--field-match-separator=|", "--max-count", std::to_string(a.max_results)};
  }
  // "--hidden" lets ripgrep into dot files and dot folders, which is why .git and its like must be
  // excluded by name below. "--no-messages" silences files that cannot be read but still reports a
  // bad pattern. The 500 matches kMaxShownBytes of the walk.
  for (const char* x : {"--hidden", "--no-messages", "--max-columns", "500"}) args.emplace_back(x);
  if (!a.case_sensitive) args.emplace_back("-i");
  if (a.multiline) {
    args.emplace_back("-U");
    args.emplace_back("--multiline-dotall");
  }
  // What the model gave travels inside its option ("--glob=…", "--regexp=…"): never an option.
  if (!a.include.empty()) args.push_back("--glob=" + a.include);
  // Context lines belong to content mode only; the other two modes print one line per file.
  const bool content = a.mode != "files" && a.mode != "count";
  if (content && a.before > 0) {
    args.emplace_back("-B");
    args.push_back(std::to_string(a.before));
  }
  if (content && a.after > 0) {
    args.emplace_back("-A");
    args.push_back(std::to_string(a.after));
  }
  // Placed after the include glob on purpose: the later glob wins, so an include such as "*.js"
  // does not reopen node_modules.
  for (const auto d : kSkipDirs) {
    args.emplace_back("--glob");
    args.push_back("!" + std::string(d));
  }
  args.push_back("--regexp=" + a.pattern);
  auto r = co_await run_ripgrep(rg, std::move(args), a.where);
  if (!r) co_return std::nullopt;
  // Status 2 is ripgrep's error status, and it is also given when only some files could not be
  // read. In that case "--no-messages" leaves the error text empty, and the walk, which passes
  // over such files, answers instead. A bad pattern does leave a text, and the model gets to see
  // it.
  if (r->status == 2) {
    const std::string err = decoded(r->err);
    if (err.empty()) co_return std::nullopt;
    co_return "Error: ripgrep error: " + err;
  }
  const std::string out = decoded(r->out);
  // Finding nothing is an answer, not a reason to fall back, so the walk does not repeat the
  // search.
  if (out.empty()) co_return "No matches for `" + a.pattern + "` in " + a.root;
  const auto lines = split_output(out);
  if (a.mode == "files") {
    std::vector<std::string> files;
    for (const auto& l : lines) {
      std::string t = trim(l);
      // "-l" has no total limit of its own, so the list is cut here.
      if (!t.empty() && static_cast<long long>(files.size()) < a.max_results) files.push_back(std::move(t));
    }
    co_return format_files(std::move(files), a.where.resolved.string(), a.max_results);
  }
  if (a.mode == "count") {
    std::vector<std::pair<std::string, long long>> counts;
    for (const auto& l : lines) {
      // The last colon is taken because a path may contain some: "src/a:b.cpp:12" gives
      // "src/a:b.cpp" and 12.
      const auto colon = l.rfind(':');
      if (colon == std::string::npos) continue;
      try {
        std::size_t used = 0;
        const std::string num = trim(l.substr(colon + 1));
        const long long n = std::stoll(num, &used);
        // stoll stops at the first character that is no digit: "12x" would yield 12 with 2 of 3
        // characters used, and such a line is dropped. Text without a number, or one out of range,
        // throws and is dropped as well.
        if (used == num.size()) counts.emplace_back(l.substr(0, colon), n);
      } catch (const std::exception&) {
      }
    }
    co_return format_counts(std::move(counts), a.where.resolved.string(), a.max_results);
  }
  std::vector<Group> groups;
  // Maps a path to its position in groups, so lines of one file are gathered in one group and
  // groups keeps the order of first appearance.
  std::map<std::string, std::size_t> index;
  // Points into groups, whose storage may move when a group is added; each matching line therefore
  // sets it again right after the push.
  Group* last = nullptr;
  // Context lines and separators share the output with the matches, so up to three lines per
  // wanted match are read: a limit of 100 looks at no more than 300 lines.
  const std::size_t used = std::min(lines.size(), static_cast<std::size_t>(3 * a.max_results));
  for (std::size_t i = 0; i < used; ++i) {
    const std::string& l = lines[i];
    const auto p1 = l.find('|');
    // "/w/a.cpp|12|  int x;" has its separators at 8 and 11, which gives the path "/w/a.cpp", line
    // "12" and the text with its indentation kept.
    const auto p2 = p1 == std::string::npos ? p1 : l.find('|', p1 + 1);
    if (p2 != std::string::npos) {
      const std::string path = l.substr(0, p1);
      auto [it, fresh] = index.emplace(path, groups.size());
      if (fresh) groups.push_back({path, {}});
      last = &groups[it->second];
      last->lines.push_back("  L" + l.substr(p1 + 1, p2 - p1 - 1) + ": " + rtrim(l.substr(p2 + 1)));
      continue;
    }
    if (!last) continue;
    // ripgrep prints "--" between stretches that do not touch. format_groups leaves "  ---" out of
    // its count by comparing the whole text, so both places must spell it the same.
    last->lines.push_back(l == "--" ? std::string("  ---") : "  " + rtrim(l));
  }
  co_return format_groups(std::move(groups), a.where.resolved.string(), a.max_results);
}

// ---- our own walk ----

// Ends the walk when set (the loop sets it on a stop) or at its deadline.
struct WalkLimit {
  // Held by shared pointer so that copies of the limit see the same flag; atomic because the walk
  // reads it off the loop while the loop may set it.
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  // Must be set before the limit is used, as off_loop does; it has no useful default.
  std::chrono::steady_clock::time_point deadline;
  bool over() const { return stop->load() || std::chrono::steady_clock::now() > deadline; }
};

// Visits the regular files under the searched folder, folder by folder in the order the folders
// list them, skipping the build and tool folders, hidden folders, links (followed nowhere, as
// ripgrep does not follow them), anything but regular files and the backend's own files;
// `visit` returns false to end the walk. A searched file is visited alone.
void walk(const SearchRoot& where, const WalkLimit& limit,
          const std::function<bool(const std::string& path, const std::string& name)>& visit) {
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link is not taken for the file it points to.
  if (fs::is_regular_file(fs::symlink_status(where.resolved, ec))) {
    if (!security::is_protected(where.resolved, where.protect)) {
      visit(where.resolved.string(), where.resolved.filename().string());
    }
    return;
  }
  // A stack of folders still to visit, kept here instead of recursing, so deep trees do not use up
  // the call stack.
  std::vector<std::string> pending{where.resolved.string()};
  while (!pending.empty()) {
    if (limit.over()) return;
    std::string dir = std::move(pending.back());
    pending.pop_back();
    std::vector<std::string> subdirs;
    // A folder that cannot be opened sets ec, the loop below is passed over and the walk goes on
    // with the next folder.
    fs::directory_iterator it(dir, ec), end;
    for (std::size_t seen = 1; !ec && it != end; it.increment(ec), ++seen) {
      // A huge folder would otherwise be listed to its end after a stop; asking once in 256
      // entries keeps the clock from being read for each of them.
      if (seen % 256 == 0 && limit.over()) return;
      const std::string name = it->path().filename().string();
      std::error_code tec;
      const auto st = it->symlink_status(tec);
      // An entry that vanished or cannot be examined is passed over and the rest of the folder is
      // still visited.
      if (tec) continue;
      std::string path = dir;
      if (path.empty() || path.back() != '/') path += '/';
      path += name;
      if (fs::is_directory(st)) {
        // The dot test is for folders only: a file such as ".env" in a visited folder still
        // reaches `visit`.
        if (!skipped_dir(name) && !name.starts_with('.')) subdirs.push_back(std::move(path));
      } else if (fs::is_regular_file(st) && !security::is_protected(fs::path(path), where.protect)) {
        if (!visit(path, name)) return;
      }
    }
    // The stack is emptied from its back, so the folders go on it in reverse: a, b, c are pushed
    // as c, b, a, and a is visited first with all below it before b.
    for (auto r = subdirs.rbegin(); r != subdirs.rend(); ++r) pending.push_back(std::move(*r));
  }
}

// Bytes asked for per read. each_line looks at the limit between reads, so a large file can be
// left partway.
constexpr std::size_t kReadPiece = 64 * 1024;
// Of a longer line only this much is searched, so that a file without line breaks cannot
// make the walk hold it whole.
constexpr std::size_t kMaxLineBytes = 1u << 20;
// A matching line longer than this is shown as ripgrep's --max-columns shows it.
constexpr std::size_t kMaxShownBytes = 500;

// `line` without the bytes that are not UTF-8.
std::string utf8_only(std::string line) {
  // Plain ASCII is the common case and needs no decoding.
  if (std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return line;
  }
  const std::u32string cps = utils::utf8_decode(line);
  // The decoder marks bad bytes with U+FFFD; a line without that mark is returned as it was, with
  // no need to encode it again.
  if (cps.find(U'\uFFFD') == std::u32string::npos) return line;
  std::u32string kept;
  for (const char32_t c : cps) {
    // A U+FFFD that stands in the file itself looks just like the mark and is dropped too.
    if (c != U'\uFFFD') kept += c;
  }
  return utils::utf8_encode(kept);
}

// Hands the lines of the file at `path` to `line` one by one, reading it in pieces, with the
// bytes that are not UTF-8 dropped. The file is opened as the file tools open theirs (no link
// followed, nothing but a regular file); one that cannot be opened has no lines. Ends when
// `line` returns false or the limit is over.
void each_line(const std::string& path, const WalkLimit& limit,
               const std::function<bool(const std::string&)>& line) {
  security::UniqueFd fd;
  try {
    // A file that cannot be opened must not end the whole search, so the exception stops here.
    fd = security::open_regular(path, O_RDONLY);
  } catch (const std::exception&) {
    return;
  }
  std::vector<char> buf(kReadPiece);
  std::string cur;
  bool pending = false;  // `cur` holds a line begun and not yet handed over
  const auto hand_over = [&] {
    const bool go = line(utf8_only(std::move(cur)));
    // A string that has been moved from has unspecified contents, so it must be cleared before the
    // next line is collected.
    cur.clear();
    pending = false;
    return go;
  };
  while (!limit.over()) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    // A read interrupted by a signal is simply repeated; any other error ends the file as its end
    // would, and the lines already handed over stand.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view piece(buf.data(), static_cast<std::size_t>(n));
    while (!piece.empty()) {
      const auto nl = piece.find('\n');
      const auto part = piece.substr(0, nl);
      // Takes only what still fits under kMaxLineBytes: with 1,048,000 bytes held, 576 more are
      // added and the rest up to the line break is read past. The inner min keeps the subtraction
      // from going below zero. The long line is still handed over once, so line numbers stay
      // right.
      cur.append(part.substr(0, kMaxLineBytes - std::min(kMaxLineBytes, cur.size())));
      pending = true;
      // The line goes on in the next piece; `cur` and `pending` carry it over.
      if (nl == std::string_view::npos) break;
      if (!hand_over()) return;
      piece.remove_prefix(nl + 1);
    }
  }
  // Hands over a last line that has no line break. After a file that ends in one nothing is
  // pending, so no extra empty line appears. A line cut off by the limit is not handed over.
  if (pending && !limit.over()) hand_over();
}

// A compiled pattern: literal text is sought directly, anything else with POSIX extended
// regular expressions.
class Pattern {
 public:
  Pattern(const std::string& p, bool case_sensitive) : icase_(!case_sensitive) {
    literal_ = p.find_first_of(".[]()*+?{}|^$\\") == std::string::npos;
    if (literal_) {
      needle_ = icase_ ? lower_ascii(p) : p;
      return;
    }
    // When this fails, error() holds the reason and find must not be called, because re_ is then
    // not a usable expression; grep_walk checks this first.
    const int rc = ::regcomp(&re_, p.c_str(), REG_EXTENDED | (icase_ ? REG_ICASE : 0));
    if (rc != 0) {
      char msg[256];
      ::regerror(rc, &re_, msg, sizeof msg);
      error_ = msg;
    } else {
      compiled_ = true;
    }
  }
  // regfree may only be given an expression that compiled, hence the flag; literal and failed
  // patterns have nothing to free.
  ~Pattern() {
    if (compiled_) ::regfree(&re_);
  }
  // A copy would hold the same regex_t memory, and both destructors would free it.
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  const std::string& error() const { return error_; }

  // The first match at or after `from` in `text` as [begin, end), or nothing.
  std::optional<std::pair<std::size_t, std::size_t>> find(const std::string& text, std::size_t from,
                                                           bool not_bol) const {
    if (literal_) {
      // Lowering changes ASCII letters one for one, so the text keeps its length and positions in
      // the lowered copy hold for the original.
      const std::size_t at = icase_ ? lower_ascii(text).find(needle_, from) : text.find(needle_, from);
      if (at == std::string::npos) return std::nullopt;
      return std::pair{at, at + needle_.size()};
    }
    regmatch_t m;
    // `from` may be at most text.size(), where the pointer reaches the closing zero. REG_NOTBOL
    // tells regexec that the pointer is not at the start of the line, so "^" does not match there.
    if (::regexec(&re_, text.c_str() + from, 1, &m, not_bol ? REG_NOTBOL : 0) != 0) return std::nullopt;
    // regexec counts from the pointer it was given, so `from` is added to get positions in the
    // whole text.
    return std::pair{from + static_cast<std::size_t>(m.rm_so), from + static_cast<std::size_t>(m.rm_eo)};
  }
  bool in(const std::string& text) const { return find(text, 0, false).has_value(); }
  bool in_line(std::string_view line) const {
    // This case searches the view itself; the others need a std::string, for the lowering or for
    // regexec's C string.
    if (literal_ && !icase_) return line.find(needle_) != std::string_view::npos;
    return in(std::string(line));
  }

 private:
  static std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return out;
  }
  bool icase_;
  bool literal_ = false;
  bool compiled_ = false;
  std::string needle_;
  regex_t re_{};
  std::string error_;
};

bool included(const std::string& name, const std::string& include) {
  // The glob is held against the bare file name, so "*.py" takes such files at any depth; an empty
  // include takes every file.
  return include.empty() || ::fnmatch(include.c_str(), name.c_str(), 0) == 0;
}

long long matches_in(const Pattern& pattern, const std::string& line) {
  long long n = 0;
  std::size_t from = 0;
  // The "<=" allows one last try at the very end, where an expression that can match nothing still
  // matches.
  while (from <= line.size()) {
    const auto m = pattern.find(line, from, from > 0);
    if (!m) break;
    ++n;
    // The next search starts where this match ended, so matches do not overlap: "aa" is found
    // twice in "aaaa", at 0 and at 2. An empty match moves on by one, or the loop would stay at
    // the same place forever.
    from = m->second > m->first ? m->second : m->second + 1;
  }
  return n;
}

std::string grep_walk(const GrepArgs& a, const WalkLimit& limit) {
  // Compiled once and shared by all files; a bad pattern is answered before any file is opened.
  const Pattern pattern(a.pattern, a.case_sensitive);
  if (!pattern.error().empty()) return "Error: Invalid regex pattern: " + pattern.error();
  const std::string shown_root = a.where.resolved.string();
  // Both tests need only the name, so an unwanted file is turned away without being opened.
  const auto wanted = [&](const std::string& path, const std::string& name) {
    return included(name, a.include) && !binary_ext(path);
  };
  if (a.mode == "files") {
    std::vector<std::string> files;
    walk(a.where, limit, [&](const std::string& path, const std::string& name) {
      if (!wanted(path, name)) return true;
      bool found = false;
      // Stores the result and returns its opposite, so reading stops at the first line that
      // matches.
      each_line(path, limit, [&](const std::string& line) { return !(found = pattern.in_line(line)); });
      if (found) files.push_back(path);
      return static_cast<long long>(files.size()) < a.max_results;
    });
    if (files.empty()) return "No files with matches in " + a.root;
    return format_files(std::move(files), shown_root, std::nullopt);
  }
  if (a.mode == "count") {
    std::vector<std::pair<std::string, long long>> counts;
    walk(a.where, limit, [&](const std::string& path, const std::string& name) {
      if (!wanted(path, name)) return true;
      long long n = 0;
      each_line(path, limit, [&](const std::string& line) {
        n += matches_in(pattern, line);
        return true;
      });
      if (n > 0) counts.emplace_back(path, n);
      // No early end here: which files have the most matches is known only once all are counted,
      // so format_counts does the cutting.
      return true;
    });
    if (counts.empty()) return "No matches in " + a.root;
    return format_counts(std::move(counts), shown_root, a.max_results);
  }
  std::vector<Group> groups;
  // Counts over all files together, and so limits the whole answer.
  long long found = 0;
  walk(a.where, limit, [&](const std::string& path, const std::string& name) {
    if (!wanted(path, name)) return true;
    Group g{path, {}};
    long long number = 0;
    each_line(path, limit, [&](const std::string& line) {
      ++number;
      if (pattern.in_line(line)) {
        // The length is judged before trimming, so a long run of indentation alone can cause a
        // matching line to be left out.
        const std::string shown = line.size() > kMaxShownBytes ? "[Omitted long matching line]" : trim(line);
        g.lines.push_back("  L" + std::to_string(number) + ": " + shown);
        ++found;
      }
      // Ends the file in the middle once the limit is reached; the lines gathered so far are still
      // added below before the walk ends.
      return found < a.max_results;
    });
    if (!g.lines.empty()) groups.push_back(std::move(g));
    return found < a.max_results;
  });
  if (groups.empty()) return "No matches for `" + a.pattern + "` in " + a.root;
  return format_groups(std::move(groups), shown_root, a.max_results);
}

// Runs `work` off the loop; a stop of the conversation (or of this call) sets the walk's flag,
// so the walk ends soon after.
using WalkJob = std::function<std::string(const WalkLimit&)>;

awaitable<void> watch_stop(StopFlag* flag, std::atomic<bool>* stop) {
  // Sets the flag however this coroutine ends, also when it is cancelled while waiting; code after
  // the waits would not run then.
  struct SetOnExit {
    std::atomic<bool>* stop;
    ~SetOnExit() { stop->store(true); }
  } guard{stop};
  // Without a flag there is no stop to wait for, and only the sleep below remains.
  if (flag && co_await flag->wait_for(std::chrono::hours(24))) stop->store(true);
  // Must not finish before the walk: off_loop takes the result of whichever side ends first and
  // expects it to be the walk's. After a stop the walk sees the flag, returns what it has, and
  // that becomes the answer.
  co_await net::sleep_for(std::chrono::hours(24 * 365));
}

awaitable<std::string> off_loop(ToolContext& ctx, const WalkJob& work) {
  WalkLimit limit;
  // The time runs from here, so any wait before the work starts counts against it.
  limit.deadline = std::chrono::steady_clock::now() + search_options().walk_deadline;
  // The work refers to `limit` and `work` by reference, so this frame must stay alive until the
  // work has ended.
  auto r = co_await (net::offload([&work, &limit] { return work(limit); }) ||
                     watch_stop(ctx.stop(), limit.stop.get()));
  // Index 0 is the walk; this holds only because watch_stop outlasts it.
  co_return std::get<0>(std::move(r));
}

// The checks shared by grep and glob_files: the searched root, or the refusal.
std::variant<SearchRoot, std::string> checked_root(const std::string& pattern, const std::string& path) {
  // Refusals are returned as text beginning with "Error:", which the callers hand to the model as
  // the tool's answer.
  if (pattern.empty()) return "Error: No pattern provided";
  if (path.empty()) return "Error: No path provided";
  SearchRoot where{path, {}, {}};
  try {
    where.resolved = security::validate_path(path);
  } catch (const security::SandboxViolation& e) {
    return std::string("Error: ") + e.what();
  }
  std::error_code ec;
  const auto st = fs::symlink_status(where.resolved, ec);
  // Messages name the path as the model gave it, not the resolved one.
  if (!fs::exists(st)) return "Error: Directory not found: " + path;
  // Refuses devices, pipes and sockets, where a read could block or go on without end.
  if (!fs::is_directory(st) && !fs::is_regular_file(st)) return "Error: Not a regular file: " + path;
  where.protect = security::protected_files(config::settings());
  return where;
}

awaitable<std::string> grep(ToolContext& ctx, const json::object& args) {
  GrepArgs a;
  a.max_results = std::min(int_arg(args, "max_results", 100), kMaxResults);
  a.pattern = string_arg(args, "pattern");
  a.root = string_arg(args, "path");
  auto root = checked_root(a.pattern, a.root);
  if (auto* refusal = std::get_if<std::string>(&root)) co_return *refusal;
  a.where = std::get<SearchRoot>(std::move(root));
  a.include = string_arg(args, "include_pattern");
  a.case_sensitive = bool_arg(args, "case_sensitive");
  a.multiline = bool_arg(args, "multiline");
  a.mode = string_arg(args, "output_mode", "content");
  // A nonzero context_lines replaces both others: 3 together with a context_before of 1 shows 3
  // before and 3 after. Zero counts as not given.
  const long long around = int_arg(args, "context_lines");
  a.before = around != 0 ? around : int_arg(args, "context_before");
  a.after = around != 0 ? around : int_arg(args, "context_after");
  if (auto rg = ripgrep()) {
    // No answer here means ripgrep could not do the search; an empty result or a bad pattern does
    // come back as an answer.
    if (auto answer = co_await grep_with_ripgrep(*rg, a)) co_return *answer;
  }
  // The job keeps a reference to `a`, which lives in this coroutine's frame and so outlasts the
  // wait below.
  const WalkJob job = [&a](const WalkLimit& limit) { return grep_walk(a, limit); };
  co_return co_await off_loop(ctx, job);
}

awaitable<std::string> search_files(ToolContext& ctx, const json::object& args) {
  // Only these keys are passed on, so the other arguments of grep keep their defaults: content
  // mode, no context lines and no regard for case. grep does the checking of pattern and path and
  // caps the limit.
  json::object g{{"pattern", string_arg(args, "pattern")},
                 {"path", string_arg(args, "path")},
                 {"max_results", int_arg(args, "max_results", 50)}};
  if (const auto fp = string_arg(args, "file_pattern"); !fp.empty()) g["include_pattern"] = fp;
  co_return co_await grep(ctx, g);
}

// Whether the path parts match the pattern parts; "**" matches any number of folders.
bool glob_match(const std::vector<std::string>& pat, std::size_t pi, const std::vector<std::string>& parts,
                std::size_t i) {
  // Pattern and path must run out together; parts left over on either side mean no match.
  if (pi == pat.size()) return i == parts.size();
  if (pat[pi] == "**") {
    for (std::size_t k = i; k <= parts.size(); ++k) {
      if (glob_match(pat, pi + 1, parts, k)) return true;
    }
    return false;
  }
  if (i == parts.size()) return false;
  // Each part is matched by itself, so a "*" cannot reach across a folder boundary.
  return ::fnmatch(pat[pi].c_str(), parts[i].c_str(), 0) == 0 && glob_match(pat, pi + 1, parts, i + 1);
}

std::vector<std::string> parts_of(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= s.size()) {
    const auto slash = s.find('/', i);
    const auto piece = s.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    // Empty pieces and "." are dropped, so "./src//a/" gives "src" and "a".
    if (!piece.empty() && piece != ".") out.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return out;
}

std::vector<std::string> glob_walk(const SearchRoot& where, const std::string& pattern, long long max_results,
                                   const WalkLimit& limit) {
  std::vector<std::string> out;
  const std::string root = where.resolved.string();
  // A root that itself lies in one of the skipped folders, such as "/w/node_modules/x", yields
  // nothing.
  for (const auto& part : parts_of(root)) {
    if (skipped_dir(part)) return out;
  }
  const auto pat = parts_of(pattern);
  // Each entry pairs a folder's full path, used to open it, with its parts below the root, which
  // the pattern is matched against.
  std::vector<std::pair<std::string, std::vector<std::string>>> pending{{root, {}}};
  while (!pending.empty() && static_cast<long long>(out.size()) < max_results && !limit.over()) {
    auto [dir, rel] = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    std::vector<std::pair<std::string, std::vector<std::string>>> subdirs;
    std::size_t seen = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (++seen % 256 == 0 && limit.over()) break;
      const std::string name = it->path().filename().string();
      // Applies to files of these names as well as folders. Other hidden folders are entered here,
      // while walk leaves them out.
      if (skipped_dir(name)) continue;
      auto parts = rel;
      parts.push_back(name);
      std::error_code sec;
      // Links are followed nowhere, as ripgrep does not follow them.
      const auto st = it->symlink_status(sec);
      if (sec) continue;
      if (fs::is_directory(st)) {
        // Folders are entered without asking the pattern, since only whole file paths are matched.
        subdirs.emplace_back(it->path().string(), parts);
      } else if (fs::is_regular_file(st) && glob_match(pat, 0, parts, 0) &&
                 !security::is_protected(it->path(), where.protect)) {
        out.push_back(it->path().string());
        if (static_cast<long long>(out.size()) >= max_results) break;
      }
    }
    // Pushed in reverse, as in walk, so that the first folder listed is the first one visited.
    for (auto r = subdirs.rbegin(); r != subdirs.rend(); ++r) pending.push_back(std::move(*r));
  }
  return out;
}

awaitable<std::string> glob_files(ToolContext& ctx, const json::object& args) {
  const long long max_results = std::min(int_arg(args, "max_results", 100), kMaxResults);
  const std::string pattern = string_arg(args, "pattern");
  const std::string root = string_arg(args, "path");
  auto checked = checked_root(pattern, root);
  if (auto* refusal = std::get_if<std::string>(&checked)) co_return *refusal;
  const SearchRoot where = std::get<SearchRoot>(std::move(checked));
  const std::string searched = where.resolved.string();
  std::vector<std::string> files;
  if (auto rg = ripgrep()) {
    std::vector<std::string> rg_args = {"--files", "--hidden", "--sort=modified", "--glob=" + pattern};
    for (const auto d : kSkipDirs) {
      rg_args.emplace_back("--glob");
      rg_args.push_back("!" + std::string(d));
    }
    // The exit status is not looked at: a run that failed without output leaves the list empty,
    // which leads to the walk below.
    if (auto r = co_await run_ripgrep(*rg, std::move(rg_args), where)) {
      for (const auto& l : split_output(decoded(r->out))) {
        std::string t = trim(l);
        if (!t.empty()) files.push_back(std::move(t));
      }
    }
  }
  // An empty list leads here whatever the cause, be it no ripgrep, a failed run or a run without a
  // match.
  if (files.empty()) {
    const WalkJob job = [&](const WalkLimit& limit) {
      // A WalkJob returns one string, so the paths travel joined by line breaks and are split
      // again after the wait.
      std::string joined;
      for (const auto& f : glob_walk(where, pattern, max_results, limit)) joined += f + '\n';
      return joined;
    };
    const std::string text = co_await off_loop(ctx, job);
    for (const auto& l : split_output(text)) {
      if (!l.empty()) files.push_back(l);
    }
  }
  if (files.empty()) co_return "No files matching `" + pattern + "` in " + root;
  for (auto& f : files) {
    // A relative name is completed from the searched folder; otherwise reading its time below
    // would depend on the backend's own working directory.
    if (!f.starts_with('/')) f = (where.resolved / f).lexically_normal().string();
  }
  by_mtime(files, [](const std::string& f) { return f; });
  // ripgrep may list more files than wanted; cutting after the sort keeps the newest.
  if (static_cast<long long>(files.size()) > max_results) files.resize(static_cast<std::size_t>(max_results));
  std::string out = "Found " + plural(static_cast<long long>(files.size()), "file", "s");
  if (static_cast<long long>(files.size()) >= max_results) out += " (limit: " + std::to_string(max_results) + ")";
  out += " in " + root + ":\n";
  // The heading shows the root as the model gave it, but the paths are shortened against the
  // resolved folder, because that is what they begin with.
  for (const auto& f : files) out += "\n" + display_path(f, searched);
  co_return out;
}


// The limits and defaults named in these texts (100, 50, at most 500) are set in the handlers
// above, so change both together. The last string of each entry names the two arguments that
// checked_root refuses when empty.
const std::vector<ToolSpec> kFileSearchDefinitions = {
    {"grep",
     "Regex search in file contents, grouped by file, most recently modified first. Binary files "
     "and the usual build and tool folders are skipped; ripgrep is used when available.",
     R"J({"pattern":{"type":"string","description":"Regular expression"},
        "path":{"type":"string","description":"Absolute folder to search"},
        "include_pattern":{"type":"string","description":"Glob of the files to search, e.g. '*.py'"},
        "case_sensitive":{"type":"boolean","description":"Case-sensitive match (default false)"},
        "max_results":{"type":"integer","description":"Matches to return (default 100, at most 500)"},
        "context_before":{"type":"integer","description":"Lines shown before each match (default 0)"},
        "context_after":{"type":"integer","description":"Lines shown after each match (default 0)"},
        "context_lines":{"type":"integer","description":"Lines before and after (overrides both)"},
        "output_mode":{"type":"string","enum":["content","files","count"],"description":"What to return (default content)"},
        "multiline":{"type":"boolean","description":"Let the pattern span lines (default false)"}})J",
     "pattern,path"},
    {"glob_files",
     "Files matching a glob, most recently modified first, as paths relative to the base folder.",
     R"J({"pattern":{"type":"string","description":"Glob such as '**/*.py'"},
        "path":{"type":"string","description":"Absolute base folder"},
        "max_results":{"type":"integer","description":"Files to return (default 100, at most 500)"}})J",
     "pattern,path"},
    {"search_files",
     "Case-insensitive recursive regex search over a project, skipping dependency and build "
     "folders.",
     R"J({"pattern":{"type":"string","description":"Regular expression"},
        "path":{"type":"string","description":"Folder to search"},
        "file_pattern":{"type":"string","description":"Glob of the files to search"},
        "max_results":{"type":"integer","description":"Matches to return (default 50)"}})J",
     "pattern,path"},
};

}  // namespace

// The keys must be spelled as the names in the definitions, which the family refers to by pointer
// and does not copy.
Family file_search() {
  HandlerMap h;
  h["search_files"] = HandlerEntry{search_files};
  h["grep"] = HandlerEntry{grep};
  h["glob_files"] = HandlerEntry{glob_files};
  return Family{"file_search", &kFileSearchDefinitions, std::move(h)};
}

}  // namespace vexo::tools::families
