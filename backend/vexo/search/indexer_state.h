// The indexer's progress, read by the status route. Every operation holds one mutex for its
// whole work. Thread: any (the loop and the watcher thread write it).
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

namespace vexo::search {

class IndexerState {
 public:
  void begin_phase(const std::string& phase, long total = 0);
  void set_current(const std::optional<std::string>& name);
  // Adds one to `done`; `counter` is "indexed_count", "described_count", "failed_count" or
  // empty (none).
  void file_done(const std::string& name, const std::string& counter = {});
  void end_phase();
  void go_idle();
  // The ten fields in their order: phase, started_at, phase_started_at, total, done,
  // current_file, last_completed, indexed_count, described_count, failed_count.
  boost::json::object snapshot() const;
  // Back to the start values (tests).
  void reset();

 private:
  mutable std::mutex mutex_;
  std::string phase_ = "idle";
  std::optional<double> started_at_;
  std::optional<double> phase_started_at_;
  long total_ = 0;
  long done_ = 0;
  std::optional<std::string> current_file_;
  std::optional<std::string> last_completed_;
  long indexed_count_ = 0;
  long described_count_ = 0;
  long failed_count_ = 0;
};

IndexerState& indexer_state();

}  // namespace vexo::search
