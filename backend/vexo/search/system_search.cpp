/*
 * Asks the platform's own file search for names and turns the printed paths into ranked hits.
 * platform_search picks one of three coroutines; each runs a program through run_program, splits
 * the output with lines_of, filters the paths inside net::offload and ends in finish, which sorts
 * and cuts the list. linux_search alone has a second source, a folder walk for when locate gives
 * no lines. None of them calls sanitize_query, so cleaning is a step before the search.
 * program_runner and search_platform return references to statics, so a value assigned there holds
 * for later searches too.
 */
#include "vexo/search/system_search.h"

#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>

#include "net/http.h"
#include "net/runtime.h"
#include "text/text.h"
#include "vexo/config/child_env.h"
#include "vexo/config/home_path.h"
#include "vexo/database/db_time.h"
#include "vexo/search/kinds.h"
#include "vexo/tools/child_run.h"
#include "vexo/utils/utf8.h"

namespace vexo::search {

namespace fs = std::filesystem;

// The hit of a file whose status was read.
static DocumentSearchHit hit_of(const fs::path& p, const struct stat& st);

namespace {

// Stands for a word the name lacks. Real distances lie within one file name, which the usual file
// systems keep to 255 units, so the two do not mix.
constexpr int kMissingWord = 10000;
constexpr std::chrono::milliseconds kLastUsedTimeout{2000};
constexpr std::size_t kLastUsedAtOnce = 8;

// The slashes on both sides make a segment match a whole folder name: "/snap/" drops
// /home/u/snap/a.pdf but not /home/u/snapshots/a.pdf.
constexpr std::string_view kLinuxSegments[] = {
    "/node_modules/", "/.git/", "/.Trash/", "/.cache/", "/.npm/", "/.cargo/", "/.rustup/",
    "/.venv/", "/__pycache__/", "/.local/share/", "/.config/", "/snap/", "/.vscode/"};
constexpr std::string_view kSpotlightSegments[] = {
    "/node_modules/", "/.git/", "/.Trash/", "/.cache/", "/.npm/", "/.cargo/", "/.rustup/",
    "/.venv/", "/__pycache__/", "/Library/Caches/", "/Library/Containers/",
    "/Library/Application Support/", "/Library/Logs/", "/Library/Developer/", "/.vscode/"};

// Decodes one code point of `s` at `i` (advancing it); U+FFFD for a bad byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // A length of 0 marks a byte that starts no valid sequence. Stepping over just that byte keeps
  // the caller's loop moving.
  const std::size_t n = halvo::text::utf8_sequence_length(s.substr(i));
  if (n == 0) {
    ++i;
    return 0xFFFD;
  }
  const auto* b = reinterpret_cast<const unsigned char*>(s.data() + i);
  // The lead byte gives its low bits and each following byte six more. For C3 A9, 0xC3 & 0x1F is 3
  // and 0xA9 & 0x3F is 0x29, so c becomes 0xE9.
  char32_t c = n == 1 ? b[0] : n == 2 ? (b[0] & 0x1F) : n == 3 ? (b[0] & 0x0F) : (b[0] & 0x07);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (b[k] & 0x3F);
  i += n;
  return c;
}

std::string lower(std::string_view s) { return halvo::text::ascii_lower(s); }

// Splits a program's output into lines without blank ones and without the carriage return of
// Windows line ends: "a\r\n\nb" gives "a" and "b". A last line without a newline counts too.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  const std::string text = halvo::text::repair_utf8(out);
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

bool has_segment(const std::string& path, std::span<const std::string_view> segments) {
  for (auto seg : segments)
    if (path.find(seg) != std::string::npos) return true;
  return false;
}

// Holds both sort keys beside the hit, so they are worked out once for each hit and not again in
// every comparison.
struct Scored {
  DocumentSearchHit hit;
  int score = 0;
  int tight = 0;
};

// The candidate filter of macOS and Linux.
std::optional<DocumentSearchHit> candidate(const std::string& path,
                                           std::span<const std::string_view> segments,
                                           const std::vector<std::string>& meaningful) {
  if (has_segment(path, segments)) return std::nullopt;
  const fs::path p(path);
  const std::string name = p.filename().string();
  if (name.empty() || name.front() == '.') return std::nullopt;
  if (!is_allowed_kind(extension_of(p))) return std::nullopt;
  // With no meaningful word, as for a one-letter query, the word test is left out and the search
  // program's own match stands.
  if (!meaningful.empty()) {
    // The parent folder's name counts as well, and one word is enough. With "trip plan",
    // Trip/a.pdf passes here although rank_score later gives it 0, which puts it at the end.
    const std::string n = lower(name), f = lower(p.parent_path().filename().string());
    bool any = false;
    for (const auto& w : meaningful)
      if (n.find(w) != std::string::npos || f.find(w) != std::string::npos) any = true;
    if (!any) return std::nullopt;
  }
  // The one status read of a candidate, last: the checks above cost no system call.
  struct stat st {};
  // stat follows links, so a link to a regular file passes, while a folder named like a document
  // is dropped. A path that has since vanished, as a stale locate database may list, fails here.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return hit_of(p, st);
}

// Picks the words that candidate filters by. One-character words would match nearly every path, so
// "a plan" filters by "plan" alone; ranking still uses both words.
std::vector<std::string> meaningful_words(const std::string& query) {
  std::vector<std::string> out;
  for (auto& w : query_words(lower(halvo::text::trim(query))))
    if (utils::utf8_length(w) >= 2) out.push_back(w);
  return out;
}

// Callers tell the outcomes apart by the flags: started stays false when the program is not found
// or raises std::system_error at the start. Other exceptions pass through to the caller.
net::awaitable<ProgramRun> run_program(std::vector<std::string> argv,
                                       std::chrono::milliseconds timeout) {
  // A runner that is set replaces the whole run, the PATH lookup included, so no real program has
  // to be installed.
  if (auto& fake = program_runner()) co_return co_await fake(std::move(argv), timeout);
  ProgramRun r;
  const auto exe = find_program(argv.at(0));
  if (!exe) co_return r;
  tools::ChildRun run;
  // The path found on the children's PATH replaces the bare name, so the file that was checked is
  // the one that is run.
  argv[0] = exe->string();
  run.spec.argv = std::move(argv);
  run.spec.env = config::child_environment();
  run.timeout = timeout;
  run.cap = 4u << 20;
  try {
    const auto res = co_await tools::run_child(std::move(run));
    r.started = true;
    r.timed_out = res.timed_out;
    r.status = res.status;
    r.out = res.out;
  } catch (const std::system_error& e) {
    spdlog::debug("System search: {} did not start: {}", exe->string(), e.what());
  }
  co_return r;
}

std::vector<DocumentSearchHit> finish(std::vector<DocumentSearchHit> hits, const std::string& query,
                                      int limit) {
  // A negative limit becomes 0 before the cast; as std::size_t it would turn into a huge number
  // and cut nothing.
  order_hits(hits, query, static_cast<std::size_t>(std::max(limit, 0)));
  return hits;
}

}  // namespace

std::string iso_utc(std::int64_t ns) {
  // DbTime is built from microseconds, so the last three digits of the nanoseconds are dropped.
  return database::to_iso8601(database::DbTime(std::chrono::microseconds(ns / 1000)));
}

boost::json::object to_json(const DocumentSearchHit& h) {
  return {{"path", h.path},           {"name", h.name}, {"parent", h.parent},
          {"extension", h.extension}, {"size", h.size}, {"modified", h.modified}};
}

// Keeps letters, digits and white space of any script plus '_', '-' and '.', and copies the
// original bytes of each kept character. Quotes, '$', '*' and path separators go, so a query may
// come out empty.
std::string sanitize_query(std::string_view raw) {
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t start = i;
    const char32_t c = next_code_point(raw, i);
    const bool keep = c == '_' || c == '-' || c == '.' || u_isalnum(static_cast<UChar32>(c)) ||
                      u_isUWhiteSpace(static_cast<UChar32>(c));
    if (keep && c != 0xFFFD) out.append(raw.substr(start, i - start));
  }
  return halvo::text::trimmed(out);
}

std::vector<std::string> query_words(const std::string& whole) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < whole.size()) {
    while (i < whole.size() && halvo::text::kWhitespace.find(whole[i]) != std::string::npos) ++i;
    const std::size_t start = i;
    while (i < whole.size() && halvo::text::kWhitespace.find(whole[i]) == std::string::npos) ++i;
    if (i > start) words.push_back(whole.substr(start, i - start));
  }
  return words;
}

// Expects name, folder and words in lower case already, since find is exact. The steps run from
// best to worst and the first that fits wins, so a name match of even one word (2) beats a folder
// that holds them all (1).
int rank_score(const std::string& name, const std::string& folder, const std::string& whole,
               const std::vector<std::string>& words) {
  if (!whole.empty() && name.find(whole) != std::string::npos) return 4;
  if (words.empty()) return 0;
  const auto in = [](const std::string& hay, const std::string& w) {
    return hay.find(w) != std::string::npos;
  };
  if (std::all_of(words.begin(), words.end(), [&](const auto& w) { return in(name, w); })) return 3;
  if (std::any_of(words.begin(), words.end(), [&](const auto& w) { return in(name, w); })) return 2;
  if (std::all_of(words.begin(), words.end(), [&](const auto& w) { return in(folder, w); })) return 1;
  return 0;
}

// Measures the distance between the first and the last word by where each first occurs, whatever
// their order: in "report x annual.pdf" they start at 0 and 9, which gives 9. A single word gives
// 0.
int tightness(const std::string& name, const std::vector<std::string>& words) {
  if (words.empty()) return 0;
  std::size_t lo = std::string::npos, hi = 0;
  for (const auto& w : words) {
    const auto pos = name.find(w);
    if (pos == std::string::npos) return kMissingWord;
    lo = std::min(lo, pos);
    hi = std::max(hi, pos);
  }
  return static_cast<int>(hi - lo);
}

void order_hits(std::vector<DocumentSearchHit>& hits, const std::string& query, std::size_t limit) {
  const std::string whole = lower(halvo::text::trim(query));
  const auto words = query_words(whole);
  std::vector<Scored> scored;
  for (auto& h : hits) {
    // Both lower-cased names are taken before the next line moves the hit away; only the folder's
    // last component is used, not the whole path.
    const std::string n = lower(h.name), f = lower(fs::path(h.parent).filename().string());
    scored.push_back(Scored{std::move(h), rank_score(n, f, whole, words), tightness(n, words)});
  }
  // The stable sort leaves hits that tie on all three keys in the order the search program or the
  // walk gave them.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.tight != b.tight) return a.tight < b.tight;
    return a.hit.mtime_ns > b.hit.mtime_ns;
  });
  hits.clear();
  for (auto& s : scored) {
    if (hits.size() >= limit) break;
    hits.push_back(std::move(s.hit));
  }
}

std::optional<DocumentSearchHit> hit_from_path(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return hit_of(p, st);
}

// Fills a hit from a status the caller has already read, so candidate and hit_from_path each cost
// one stat call.
static DocumentSearchHit hit_of(const fs::path& p, const struct stat& st) {
  DocumentSearchHit h;
  h.path = p.string();
  h.name = p.filename().string();
  h.parent = p.parent_path().string();
  h.extension = extension_of(p);
  h.size = st.st_size;
  // The cast comes before the multiplication, so the product is computed in 64 bits even where
  // time_t is narrower.
  h.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  h.modified = iso_utc(h.mtime_ns);
  return h;
}

ProgramRunner& program_runner() {
  static ProgramRunner r;
  return r;
}

// The build target sets the starting value. The reference lets a caller switch the platform at run
// time, which platform_search and enrich_last_used then follow.
Platform& search_platform() {
#if defined(__APPLE__)
  static Platform p = Platform::MacOS;
#elif defined(_WIN32)
  static Platform p = Platform::Windows;
#elif defined(__linux__)
  static Platform p = Platform::Linux;
#else
  static Platform p = Platform::Other;
#endif
  return p;
}

std::optional<fs::path> find_program(const std::string& name) {
  const auto path = config::child_environment().get("PATH").value_or("/usr/bin:/bin");
  std::size_t start = 0;
  // The last entry has no colon after it: end becomes the size and start then passes it, which
  // ends the loop.
  while (start <= path.size()) {
    auto end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    // An empty entry, which POSIX shells read as the current folder, is skipped, so a program is
    // not picked up from there.
    if (!dir.empty()) {
      const fs::path candidate = fs::path(dir) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Goes depth first with its own stack instead of recursion, so deep trees do not use up the call
// stack. With no words it returns nothing, since a file needs a match to be taken.
std::vector<fs::path> scandir_search(const fs::path& root, const std::vector<std::string>& words,
                                     std::size_t max_results,
                                     std::chrono::steady_clock::time_point deadline,
                                     const std::atomic<bool>* stop) {
  std::vector<fs::path> out;
  std::vector<fs::path> stack{root};
  while (!stack.empty() && out.size() < max_results) {
    // Time and stop are tested once for each folder, so a very large folder is still read to its
    // end after the deadline.
    if (std::chrono::steady_clock::now() >= deadline || (stop && stop->load())) break;
    const fs::path dir = stack.back();
    stack.pop_back();
    std::error_code ec;
    // A folder that cannot be opened sets ec, which ends this loop at once; the walk goes on with
    // the next folder on the stack.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name.front() == '.') continue;
      // symlink_status does not follow links, so a link is neither a folder nor a regular file
      // here. That keeps the walk out of link cycles.
      const auto st = it->symlink_status(ec);
      if (ec) {
        // One unreadable entry must not end the folder: the loop condition tests ec, so it is
        // cleared before moving on.
        ec.clear();
        continue;
      }
      if (fs::is_directory(st)) {
        stack.push_back(it->path());
      } else if (fs::is_regular_file(st)) {
        const std::string n = lower(name);
        for (const auto& w : words) {
          if (n.find(w) != std::string::npos) {
            out.push_back(it->path());
            break;
          }
        }
        if (out.size() >= max_results) break;
      }
    }
  }
  return out;
}

net::awaitable<std::vector<DocumentSearchHit>> linux_search(std::string query, int limit) {
  // Asks for ten times the limit because the filters below drop many paths: a limit of 5 requests
  // 50.
  const int wanted = 10 * limit;
  std::vector<std::string> candidates;
  // The "--" ends the options, so a query that begins with '-' is still taken as a pattern.
  std::vector<std::string> argv = {"locate", "-i", "-l", std::to_string(wanted), "--", query};
  const auto run = co_await run_program(std::move(argv), kSearchTimeout);
  // The exit status is not looked at. No locate, a time-out and an empty answer all leave
  // candidates empty and lead to the walk, which gets a fresh time limit of its own.
  if (run.started && !run.timed_out) candidates = lines_of(run.out);
  if (candidates.empty()) {
    const fs::path home = config::home_folder();
    const auto words = query_words(lower(halvo::text::trim(query)));
    std::vector<fs::path> found;
    const auto deadline = std::chrono::steady_clock::now() + kSearchTimeout;
    try {
      // The walk blocks, so it is offloaded. It borrows home and words by reference, and both have
      // to live until the await is over.
      found = co_await net::offload([&home, &words, wanted, deadline] {
        return scandir_search(home, words, static_cast<std::size_t>(wanted), deadline);
      });
    } catch (const std::exception& e) {
      spdlog::debug("System search walk failed: {}", e.what());
    }
    for (auto& p : found) candidates.push_back(p.string());
  }
  // Bounds the number of status reads below: a limit of 5 allows 500 paths, a limit of 200 allows
  // 2000.
  const std::size_t cap = static_cast<std::size_t>(std::max(wanted, 500));
  if (candidates.size() > cap) candidates.resize(cap);
  const auto meaningful = meaningful_words(query);
  std::vector<DocumentSearchHit> hits;
  co_await net::offload([&] {
    for (const auto& c : candidates)
      if (auto h = candidate(c, kLinuxSegments, meaningful)) hits.push_back(std::move(*h));
    return 0;
  });
  co_return finish(std::move(hits), query, limit);
}

net::awaitable<std::vector<DocumentSearchHit>> spotlight_search(std::string query, int limit) {
  // The query follows the options, after the end-of-options marker.
  std::vector<std::string> argv = {"mdfind", "-onlyin", config::home_folder().string(), "--", query};
  const auto run = co_await run_program(std::move(argv), kSearchTimeout);
  // There is no walk to fall back on here: a missing program or a time-out gives an empty result.
  if (!run.started || run.timed_out) co_return std::vector<DocumentSearchHit>{};
  const std::size_t cap = static_cast<std::size_t>(std::max(10 * limit, 500));
  const auto meaningful = meaningful_words(query);
  const auto lines = lines_of(run.out);
  std::vector<DocumentSearchHit> hits;
  co_await net::offload([&] {
    for (const auto& c : lines) {
      // The cap counts hits that passed the filter, not lines read as in linux_search, because
      // mdfind is given no limit of its own.
      if (hits.size() >= cap) break;
      if (auto h = candidate(c, kSpotlightSegments, meaningful)) hits.push_back(std::move(*h));
    }
    return 0;
  });
  co_return finish(std::move(hits), query, limit);
}

net::awaitable<std::vector<DocumentSearchHit>> windows_search(std::string query, int limit) {
  // The cleaned query holds no quote; it is still written as a single-quoted literal, with any
  // quote doubled, so that the script never reads it as code.
  std::string literal;
  // The stars make -Filter match the query anywhere in a name: trip becomes *trip*, and it's would
  // become *it''s*.
  for (char c : "*" + query + "*") {
    if (c == '\'') literal += '\'';
    literal += c;
  }
  const std::string script =
      "Get-ChildItem -Path $HOME -Recurse -File -Filter '" + literal +
      "' -ErrorAction SilentlyContinue | Select-Object -First " + std::to_string(10 * limit) +
      " | ForEach-Object { $_.FullName }";
  std::vector<std::string> argv = {"powershell", "-NoProfile", "-Command", script};
  // The listing walks the whole home folder instead of asking an index, so it gets twice the usual
  // time, 6 seconds.
  const auto run = co_await run_program(std::move(argv), kSearchTimeout * 2);
  if (!run.started || run.timed_out) co_return std::vector<DocumentSearchHit>{};
  std::vector<DocumentSearchHit> hits;
  const auto lines = lines_of(run.out);
  co_await net::offload([&] {
    for (const auto& c : lines) {
      // PowerShell prints Windows paths; their last component is after a backslash.
      const auto slash = c.find_last_of("\\/");
      const std::string name = slash == std::string::npos ? c : c.substr(slash + 1);
      if (name.empty() || name.front() == '.') continue;
      if (!is_allowed_kind(extension_of(fs::path(name)))) continue;
      if (auto h = hit_from_path(c)) hits.push_back(std::move(*h));
    }
    return 0;
  });
  co_return finish(std::move(hits), query, limit);
}

net::awaitable<PlatformSearch> platform_search(std::string query, int limit) {
  switch (search_platform()) {
    case Platform::MacOS: {
      PlatformSearch out;
      out.source = "spotlight";
      out.hits = co_await spotlight_search(query, limit);
      co_return out;
    }
    case Platform::Linux: {
      PlatformSearch out;
      out.source = "system";
      out.hits = co_await linux_search(query, limit);
      co_return out;
    }
    case Platform::Windows: {
      PlatformSearch out;
      out.source = "system";
      out.hits = co_await windows_search(query, limit);
      co_return out;
    }
    case Platform::Other:
      break;
  }
  // An unknown platform is an ordinary answer, not an error: no hits, and a source that tells the
  // caller why.
  co_return PlatformSearch{"unsupported", {}};
}

// Changes the objects in place, so the vector has to outlive the await. An entry keeps its
// modified value when its path is missing or not a string, or when the lookup gives no usable
// date.
net::awaitable<void> enrich_last_used(std::vector<boost::json::object>& results) {
  if (search_platform() != Platform::MacOS || results.empty()) co_return;
  for (std::size_t start = 0; start < results.size(); start += kLastUsedAtOnce) {
    const std::size_t end = std::min(results.size(), start + kLastUsedAtOnce);
    for (std::size_t i = start; i < end; ++i) {
      auto& r = results[i];
      const auto* path = r.if_contains("path");
      if (!path || !path->is_string()) continue;
      try {
        std::vector<std::string> argv = {"mdls", "-name", "kMDItemLastUsedDate", "-raw",
                                         std::string(path->as_string())};
        const auto run = co_await run_program(std::move(argv), kLastUsedTimeout);
        const std::string out = halvo::text::trimmed(run.out);
        if (!run.started || run.timed_out || out.empty() || out == "(null)") continue;
        // "2024-05-01 09:30:00 +0200" → "2024-05-01T09:30:00+02:00"
        if (out.size() != 25 || out[10] != ' ' || out[19] != ' ' ||
            (out[20] != '+' && out[20] != '-'))
          continue;
        // Cuts the fixed positions of the 25 characters: the date at 0 to 9, the time at 11 to 18,
        // the sign and hours at 20 to 22, the minutes at 23 and 24. The colon goes between the
        // last two.
        r["modified"] = out.substr(0, 10) + "T" + out.substr(11, 8) + out.substr(20, 3) + ":" +
                        out.substr(23, 2);
      } catch (const std::exception&) {
        // The date stays the modification time.
      }
    }
  }
}

}  // namespace vexo::search
