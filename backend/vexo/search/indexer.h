// The document indexer: the start-up run (scan, caption pass, embedding backfill, then the
// watcher), rescans on request, and the folders it reads.
//
// The scan walks and extracts on the blocking pool and writes several files per transaction,
// so the loop never waits on a file or on SQLite. Thread: the loop, except where said.
#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/sleep.h"

namespace vexo::config {
class Settings;
}

namespace vexo::search {

// The throttles' rates (0: no throttle) and the sleep they use; tests and the benchmark change
// them. Thread: set before the loop runs or from the loop.
struct IndexerTimings {
  net::SleepFn sleep;  // empty: the loop's timer
  int index_rate = 5;  // indexed files a second during a scan
  int vision_rate = 2;  // captions a second during the caption pass
  // The most work of one batch of the scan (one transaction, one trip to the pool).
  std::chrono::milliseconds batch_work{50};
};
IndexerTimings& indexer_timings();

// Downloads, Desktop, Documents, Pictures, Music and Videos as xdg-user-dir names them (2 s a
// lookup), then the home folder's usual sub-folders; duplicates dropped. Blocks: call it on the
// blocking pool.
std::vector<std::filesystem::path> priority_dirs(const std::filesystem::path& home);
// WORKSPACE_DIR and DOCUMENTS_DIR when they exist, and in full mode the existing priority
// folders. Blocks.
std::vector<std::filesystem::path> scan_dirs(const config::Settings& s);
// WORKSPACE_DIR, DOCUMENTS_DIR and every existing priority folder, resolved. Blocks.
std::vector<std::filesystem::path> caption_dirs(const config::Settings& s);

// One walk over the scanned folders indexing every stale file; the number indexed.
boost::asio::awaitable<int> initial_scan();
// Captions for the images not handled yet; the number captioned.
boost::asio::awaitable<int> describe_images();

// Starts the start-up run as a background task unless one is running.
void start_indexer();
bool indexer_running();
// The scan, then the caption pass; the scan's count.
boost::asio::awaitable<int> rescan();
// Stops the start-up run and the watcher (its thread joined). For shutdown and tests.
boost::asio::awaitable<void> stop_indexer();
// Whether the watcher runs, and the folders it watches.
bool watcher_running();

}  // namespace vexo::search
