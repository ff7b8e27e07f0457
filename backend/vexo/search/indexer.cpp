#include "vexo/search/indexer.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "net/http.h"
#include "net/runtime.h"
#include "net/task.h"
#include "process/spawn.h"
#include "text/text.h"
#include "vexo/config/child_env.h"
#include "vexo/config/home_path.h"
#include "vexo/config/settings.h"
#include "vexo/database/fts.h"
#include "vexo/database/sqlite.h"
#include "vexo/llm/cloud.h"
#include "vexo/search/captions.h"
#include "vexo/search/extract.h"
#include "vexo/search/indexer_state.h"
#include "vexo/search/inotify_watcher.h"
#include "vexo/search/kinds.h"
#include "vexo/security/sandbox.h"

namespace vexo::search {

namespace fs = std::filesystem;
namespace fts = database::fts;
using steady = std::chrono::steady_clock;

namespace {

constexpr const char* kXdgKeys[] = {"DOWNLOAD", "DESKTOP", "DOCUMENTS", "PICTURES", "MUSIC",
                                    "VIDEOS"};
constexpr const char* kHomeFolders[] = {"Downloads", "Desktop", "Documents", "Pictures",
                                        "Music",     "Movies",  "Videos"};
constexpr std::chrono::seconds kXdgTimeout{2};

bool enters(const fs::path& folder) {
  const std::string name = folder.filename().string();
  return !name.empty() && name.front() != '.' && !is_excluded_name(name);
}

// The scan root holding `file`, if any.
std::optional<fs::path> root_of(const fs::path& file, const std::vector<fs::path>& roots) {
  std::optional<fs::path> best;
  for (const auto& r : roots) {
    if (security::is_within(file, r) && (!best || r.native().size() > best->native().size()))
      best = r;
  }
  return best;
}

// Every file below the roots that is indexed and stale, in walk order. Blocks.
std::vector<fs::path> stale_files(const std::vector<fs::path>& roots) {
  std::vector<fs::path> out;
  // The documents folder lies inside the workspace by default: a folder inside another root is
  // walked with that root.
  std::vector<fs::path> outer;
  for (const auto& r : roots) {
    bool inside = false;
    for (const auto& o : roots) {
      if (o != r && security::is_within(r, o)) inside = true;
    }
    if (!inside) outer.push_back(r);
  }
  const auto known = fts::indexed_mtimes();
  const auto stale = [&known](const fs::path& file) {
    const auto it = known.find(file.native());
    if (it == known.end()) return true;
    const auto st = fts::file_status(file.native());
    return !st || st->first != it->second;
  };
  for (const auto& root : outer) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
      const auto st = it->symlink_status(ec);
      if (ec) {
        ec.clear();
        continue;
      }
      if (fs::is_directory(st)) {
        if (!enters(it->path())) it.disable_recursion_pending();
        continue;
      }
      if (!fs::is_regular_file(st) || !should_index(it->path(), root)) continue;
      if (stale(it->path())) out.push_back(it->path());
    }
  }
  return out;
}

std::vector<fs::path> existing(std::vector<fs::path> dirs) {
  std::vector<fs::path> out;
  for (auto& d : dirs) {
    std::error_code ec;
    if (d.empty() || !fs::is_directory(d, ec)) continue;
    if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(std::move(d));
  }
  return out;
}

// Sleeps what is left of the throttle's second once `rate` items were done in this group.
struct Throttle {
  explicit Throttle(int rate) : rate(rate), group_start(net::steady_now()) {}
  net::awaitable<void> count(int done) {
    in_group += done;
    if (rate <= 0 || in_group < rate) co_return;
    const auto elapsed = net::steady_now() - group_start;
    if (elapsed < std::chrono::seconds(1))
      co_await net::sleep_for(indexer_timings().sleep, std::chrono::seconds(1) - elapsed);
    in_group = 0;
    group_start = net::steady_now();
  }
  bool group_full() const { return rate > 0 && in_group >= rate; }
  int room() const { return rate > 0 ? rate - in_group : 1 << 30; }
  int rate;
  int in_group = 0;
  steady::time_point group_start;
};

// One batch of the scan on the blocking pool: extracts files from `next` on until `room`
// files were indexed or the batch's work time is used, then writes them in one transaction.
struct ScanBatch {
  const std::vector<fs::path>* files = nullptr;
  std::size_t next = 0;
  int room = 0;
  std::chrono::milliseconds work{50};
  int indexed = 0;  // in this batch
  void operator()() {
    indexed = 0;
    const auto start = steady::now();
    std::vector<fts::Entry> entries;
    std::vector<std::pair<std::string, bool>> done;  // name, indexed
    auto& state = indexer_state();
    while (next < files->size() && indexed < room && steady::now() - start < work) {
      const fs::path& file = (*files)[next++];
      const std::string name = file.filename().string();
      state.set_current(name);
      const std::string type = content_type_for_ext(extension_of(file));
      const auto text = extract_text(file);
      entries.push_back(fts::Entry{file.string(), text.value_or(""), type, false});
      done.emplace_back(name, text.has_value());
      if (text) ++indexed;
    }
    try {
      fts::index_files(entries);
    } catch (const std::exception& e) {
      // One at a time, so that one failing file costs only itself.
      for (std::size_t i = 0; i < entries.size(); ++i) {
        try {
          fts::index_file(entries[i].path, entries[i].content, entries[i].content_type);
        } catch (const std::exception& e2) {
          spdlog::debug("Indexer: failed to index {}: {}", entries[i].path, e2.what());
          try {
            fts::index_file(entries[i].path, "", entries[i].content_type);
          } catch (const std::exception&) {
          }
          if (done[i].second) {
            done[i].second = false;
            --indexed;
          }
        }
      }
    }
    for (const auto& [name, ok] : done) state.file_done(name, ok ? "indexed_count" : "failed_count");
  }
};

// ---- The watcher ----

struct Watching {
  std::unique_ptr<InotifyWatcher> watcher;
  std::vector<fs::path> roots;
};

Watching& watching() {
  static Watching* w = new Watching;
  return *w;
}

void index_changed(const fs::path& file, const std::vector<fs::path>& roots) {
  const auto root = root_of(file, roots);
  if (!root) return;
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec)) || !should_index(file, *root)) return;
  auto& state = indexer_state();
  const std::string name = file.filename().string();
  state.set_current(name);
  try {
    const auto text = extract_text(file);
    if (!text) {
      state.set_current(std::nullopt);
      return;
    }
    fts::index_file(file.string(), *text, content_type_for_ext(extension_of(file)));
    state.file_done(name, "indexed_count");
    spdlog::debug("Watcher: indexed {}", file.string());
  } catch (const std::exception& e) {
    state.set_current(std::nullopt);
    spdlog::debug("Watcher: failed to index {}: {}", file.string(), e.what());
  }
}

// After a lost event queue: index what is stale and drop the rows of files that are gone.
void recheck(const std::vector<fs::path>& roots) {
  for (const auto& f : stale_files(roots)) index_changed(f, roots);
  std::vector<std::string> gone;
  fts::with_reader([&](database::Database& db) {
    auto q = db.prepare("SELECT path FROM document_index_meta");
    while (q.step()) {
      const std::string p = q.column_text(0);
      std::error_code ec;
      if (root_of(p, roots) && !fs::exists(fs::symlink_status(p, ec))) gone.push_back(p);
    }
  });
  for (const auto& p : gone) fts::remove_file(p);
}

void on_change(InotifyWatcher::Change change, const fs::path& path) {
  const auto& roots = watching().roots;
  try {
    switch (change) {
      case InotifyWatcher::Change::Changed:
        index_changed(path, roots);
        break;
      case InotifyWatcher::Change::Removed:
        fts::remove_file(path.string());
        break;
      case InotifyWatcher::Change::FolderRemoved:
        fts::remove_below(path.string());
        break;
      case InotifyWatcher::Change::Overflow:
        spdlog::info("File watcher: events were lost; checking the indexed folders again");
        recheck(roots);
        break;
    }
  } catch (const std::exception& e) {
    spdlog::debug("Watcher: event for {} failed: {}", path.string(), e.what());
  }
}

void start_watcher(std::vector<fs::path> roots) {
  auto& w = watching();
  if (w.watcher) return;
  w.roots = roots;
  w.watcher = std::make_unique<InotifyWatcher>(std::move(roots), on_change, enters);
  w.watcher->start();
  std::string list;
  for (const auto& r : w.roots) list += (list.empty() ? "" : ", ") + r.string();
  spdlog::debug("Document watcher started on {}", list);
}

// ---- The start-up run ----

net::Task& indexer_task() {
  static net::Task t;
  return t;
}

net::awaitable<void> run_indexer() {
  int indexed = 0;
  try {
    indexed = co_await initial_scan();
    const auto total = co_await net::offload([] { return fts::get_indexed_count(); });
    if (indexed > 0) {
      spdlog::info("Document indexer: indexed {} new/changed files ({} total)", indexed, total);
    } else {
      spdlog::debug("Document indexer: all {} files up to date", total);
    }
  } catch (const std::exception& e) {
    spdlog::warn("Document indexer initial scan failed: {}", e.what());
  }
  try {
    co_await describe_images();
  } catch (const std::exception& e) {
    spdlog::warn("Image description pass failed: {}", e.what());
  }
  auto& state = indexer_state();
  if (config::settings().AI_SEARCH_ENABLED) {
    state.begin_phase("embedding_backfill", 0);
    try {
      co_await backfill_missing_embeddings();
    } catch (const std::exception& e) {
      spdlog::warn("Embedding backfill failed: {}", e.what());
    }
    state.end_phase();
  } else {
    spdlog::debug("Embedding backfill skipped — AI search processing disabled in settings");
  }
  state.go_idle();
  try {
    const config::Settings& s = config::settings();
    auto roots = co_await net::offload([&s] { return scan_dirs(s); });
    start_watcher(std::move(roots));
  } catch (const std::exception& e) {
    spdlog::warn("Document watcher failed to start: {}", e.what());
  }
}

}  // namespace

IndexerTimings& indexer_timings() {
  static IndexerTimings t;
  return t;
}

std::vector<fs::path> priority_dirs(const fs::path& home) {
  std::vector<fs::path> out;
  auto add = [&](fs::path p) {
    if (!p.empty() && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  };
#ifdef __linux__
  for (const char* key : kXdgKeys) {
    try {
      halvo::process::Spec spec;
      spec.argv = {"xdg-user-dir", key};
      spec.env = config::child_environment();
      spec.err = halvo::process::Stream::null();
      const auto r = halvo::process::run_captured(std::move(spec), kXdgTimeout);
      if (r.timed_out || r.exit_code != 0) continue;
      const std::string dir = halvo::text::trimmed(r.output);
      if (dir.empty() || fs::path(dir) == home) continue;
      add(dir);
    } catch (const std::exception&) {
      // The program is missing.
    }
  }
#endif
  for (const char* name : kHomeFolders) add(home / name);
  return out;
}

std::vector<fs::path> scan_dirs(const config::Settings& s) {
  std::vector<fs::path> dirs = {s.WORKSPACE_DIR, s.DOCUMENTS_DIR};
  if (s.FILESYSTEM_MODE == "full") {
    for (auto& d : priority_dirs(config::home_folder())) dirs.push_back(std::move(d));
  }
  return existing(std::move(dirs));
}

std::vector<fs::path> caption_dirs(const config::Settings& s) {
  std::vector<fs::path> dirs = {s.WORKSPACE_DIR, s.DOCUMENTS_DIR};
  for (auto& d : priority_dirs(config::home_folder())) dirs.push_back(std::move(d));
  std::vector<fs::path> out;
  for (auto& d : existing(std::move(dirs))) {
    std::error_code ec;
    auto r = fs::canonical(d, ec);
    if (!ec) out.push_back(std::move(r));
  }
  return out;
}

net::awaitable<int> initial_scan() {
  const config::Settings& s = config::settings();
  std::vector<fs::path> files;
  co_await net::offload([&] {
    files = stale_files(scan_dirs(s));
    return 0;
  });
  auto& state = indexer_state();
  state.begin_phase("scanning", static_cast<long>(files.size()));
  const auto& timings = indexer_timings();
  Throttle throttle(timings.index_rate);
  ScanBatch batch;
  batch.files = &files;
  batch.work = timings.batch_work;
  int indexed = 0;
  while (batch.next < files.size()) {
    batch.room = throttle.room();
    co_await net::offload([&batch] {
      batch();
      return 0;
    });
    indexed += batch.indexed;
    co_await throttle.count(batch.indexed);
  }
  state.end_phase();
  co_return indexed;
}

net::awaitable<int> describe_images() {
  const config::Settings& s = config::settings();
  if (!s.AI_SEARCH_ENABLED) {
    spdlog::debug("Image descriptions skipped — AI search processing disabled in settings");
    co_return 0;
  }
  if (s.OPENAI_API_KEY.empty() && !llm::cloud().is_orbek_proxy_available()) {
    spdlog::debug("Image descriptions skipped — no vision model reachable");
    co_return 0;
  }
  std::vector<std::string> found;
  std::vector<fs::path> allowed;
  co_await net::offload([&] {
    fts::with_reader([&](database::Database& db) {
      auto q = db.prepare(
          "SELECT path FROM document_index_meta WHERE content_type = 'image' AND "
          "has_description = 0");
      while (q.step()) found.push_back(q.column_text(0));
    });
    allowed = caption_dirs(s);
    return 0;
  });
  if (found.empty()) co_return 0;
  std::vector<std::string> kept;
  co_await net::offload([&] {
    for (const auto& p : found) {
      std::error_code ec;
      const auto resolved = fs::canonical(p, ec);
      if (ec) continue;
      for (const auto& d : allowed) {
        if (security::is_within(resolved, d)) {
          kept.push_back(p);
          break;
        }
      }
    }
    return 0;
  });
  if (kept.empty()) {
    spdlog::debug("Image descriptions: {} images found but none in allowed dirs, skipping",
                  found.size());
    co_return 0;
  }
  spdlog::info("Image descriptions: processing {} images ({} total found)", kept.size(),
               found.size());
  auto& state = indexer_state();
  state.begin_phase("describing_images", static_cast<long>(kept.size()));
  Throttle throttle(indexer_timings().vision_rate);
  int described = 0;
  for (const auto& p : kept) {
    if (!config::settings().AI_SEARCH_ENABLED) {
      spdlog::info(
          "Image descriptions: aborted mid-run after {} described — AI search processing "
          "toggled off",
          described);
      break;
    }
    const fs::path file(p);
    const std::string name = file.filename().string();
    std::error_code ec;
    if (!fs::exists(file, ec)) {
      state.file_done(name);
      continue;
    }
    state.set_current(name);
    const auto caption = co_await describe_image(file);
    const bool ok = caption && !caption->empty();
    if (ok) {
      try {
        co_await embed_and_store(p, *caption);
      } catch (const std::exception& e) {
        spdlog::debug("Image embedding failed for {}: {}", p, e.what());
      }
      ++described;
    }
    const std::string text = caption.value_or("");
    try {
      co_await net::offload([&p, &text] {
        fts::index_file(p, text, "image", true);
        return 0;
      });
    } catch (const std::exception& e) {
      spdlog::debug("Image index write failed for {}: {}", p, e.what());
    }
    state.file_done(name, ok ? "described_count" : "failed_count");
    co_await throttle.count(ok ? 1 : 0);
  }
  state.end_phase();
  if (described > 0) {
    spdlog::info("Image indexer: described {}/{} images", described, kept.size());
  }
  co_return described;
}

void start_indexer() {
  if (indexer_task().running()) return;
  indexer_task() = net::Task::start("document_indexer", run_indexer());
}

bool indexer_running() { return indexer_task().running(); }

net::awaitable<int> rescan() {
  const int n = co_await initial_scan();
  try {
    co_await describe_images();
  } catch (const std::exception& e) {
    spdlog::warn("Image description pass failed during rescan: {}", e.what());
  }
  co_return n;
}

net::awaitable<void> stop_indexer() {
  if (indexer_task().running()) co_await indexer_task().stop(std::chrono::seconds(1));
  auto& w = watching();
  if (w.watcher) {
    w.watcher->stop();
    w.watcher.reset();
  }
  w.roots.clear();
}

bool watcher_running() { return watching().watcher != nullptr; }

}  // namespace vexo::search
