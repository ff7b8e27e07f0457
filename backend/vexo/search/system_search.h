// The operating system's file search by name: locate (then a folder walk) on Linux, Spotlight
// on macOS, a PowerShell listing on Windows. Paths are filtered to the allowed kinds, scored
// by how well the name matches and sorted. The programs run behind a small layer that tests
// replace with canned output. Thread: the loop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

namespace vexo::search {

inline constexpr std::chrono::milliseconds kSearchTimeout{3000};
inline constexpr int kSearchMaxLimit = 200;

struct DocumentSearchHit {
  std::string path;
  std::string name;
  std::string parent;
  std::string extension;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::string modified;  // ISO 8601, UTC
};
boost::json::object to_json(const DocumentSearchHit& h);
// ISO 8601 in UTC of a modification time in nanoseconds.
std::string iso_utc(std::int64_t ns);

std::string sanitize_query(std::string_view raw);
// The query lower-cased and trimmed, and its words.
std::vector<std::string> query_words(const std::string& whole);
int rank_score(const std::string& name, const std::string& folder, const std::string& whole,
               const std::vector<std::string>& words);
int tightness(const std::string& name, const std::vector<std::string>& words);
// By score, then tightness, then the newest; the first `limit`.
void order_hits(std::vector<DocumentSearchHit>& hits, const std::string& query, std::size_t limit);
std::optional<DocumentSearchHit> hit_from_path(const std::filesystem::path& p);

// A program's run: what it wrote, how it ended.
struct ProgramRun {
  bool started = false;
  bool timed_out = false;
  int status = -1;
  std::string out;
};
using ProgramRunner = std::function<boost::asio::awaitable<ProgramRun>(
    std::vector<std::string> argv, std::chrono::milliseconds timeout)>;
// Empty: the real program, found on the children's PATH, through tools::run_child (its group
// ended at the time-out or when the search is cancelled). Thread: set by tests.
ProgramRunner& program_runner();

enum class Platform { Linux, MacOS, Windows, Other };
// The system this build runs on; tests choose another.
Platform& search_platform();
// Whether `name` is an executable on the children's PATH.
std::optional<std::filesystem::path> find_program(const std::string& name);

// The walk of the Linux fallback: files whose lower-cased name holds a word, dot entries and
// links skipped, at most `max_results`, until `deadline` or `stop`. Blocks.
std::vector<std::filesystem::path> scandir_search(const std::filesystem::path& root,
                                                  const std::vector<std::string>& words,
                                                  std::size_t max_results,
                                                  std::chrono::steady_clock::time_point deadline,
                                                  const std::atomic<bool>* stop = nullptr);

boost::asio::awaitable<std::vector<DocumentSearchHit>> linux_search(std::string query, int limit);
boost::asio::awaitable<std::vector<DocumentSearchHit>> spotlight_search(std::string query, int limit);
boost::asio::awaitable<std::vector<DocumentSearchHit>> windows_search(std::string query, int limit);
// The platform's search ("spotlight", "system" or "unsupported" as its source).
struct PlatformSearch {
  std::string source;
  std::vector<DocumentSearchHit> hits;
};
boost::asio::awaitable<PlatformSearch> platform_search(std::string query, int limit);
// The last-used dates of macOS in place of `modified` (at most 8 lookups at once, 2 s each);
// nothing elsewhere.
boost::asio::awaitable<void> enrich_last_used(std::vector<boost::json::object>& results);

}  // namespace vexo::search
