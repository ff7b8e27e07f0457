/*
 * Keeps one record of indexing progress: the phase, how far it has come, the file in hand and
 * running tallies. Writers open a phase with its total, count files off as they finish, then close
 * it. Readers take a JSON copy, built under the same lock, so its fields belong to one moment.
 * Total and done start over with each phase, while the three tallies add up until reset().
 */
#include "vexo/search/indexer_state.h"

#include <chrono>

namespace vexo::search {

namespace {

double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

boost::json::value or_null(const std::optional<std::string>& s) {
  if (s) return boost::json::value(*s);
  return nullptr;
}

boost::json::value or_null(const std::optional<double>& d) {
  if (d) return boost::json::value(*d);
  return nullptr;
}

}  // namespace

void IndexerState::begin_phase(const std::string& phase, long total) {
  std::lock_guard lock(mutex_);
  const double now = unix_now();
  // Set by the first phase after a reset; later phases move phase_started_at_ and leave this
  // alone.
  if (!started_at_) started_at_ = now;
  phase_ = phase;
  phase_started_at_ = now;
  total_ = total;
  done_ = 0;
  current_file_.reset();
  last_completed_.reset();
}

void IndexerState::set_current(const std::optional<std::string>& name) {
  std::lock_guard lock(mutex_);
  current_file_ = name;
}

void IndexerState::file_done(const std::string& name, const std::string& counter) {
  std::lock_guard lock(mutex_);
  ++done_;
  last_completed_ = name;
  current_file_.reset();
  // done_ has grown already, so a file with an empty or unknown counter still counts as finished.
  if (counter == "indexed_count") ++indexed_count_;
  if (counter == "described_count") ++described_count_;
  if (counter == "failed_count") ++failed_count_;
}

void IndexerState::end_phase() {
  std::lock_guard lock(mutex_);
  current_file_.reset();
  last_completed_.reset();
  // phase_ and the tallies stay: after a scan of 4 files the snapshot still names the phase, with
  // total and done at 0.
  total_ = 0;
  done_ = 0;
}

void IndexerState::go_idle() {
  std::lock_guard lock(mutex_);
  phase_ = "watching";
  current_file_.reset();
}

boost::json::object IndexerState::snapshot() const {
  std::lock_guard lock(mutex_);
  boost::json::object o;
  o["phase"] = phase_;
  o["started_at"] = or_null(started_at_);
  o["phase_started_at"] = or_null(phase_started_at_);
  o["total"] = total_;
  o["done"] = done_;
  o["current_file"] = or_null(current_file_);
  o["last_completed"] = or_null(last_completed_);
  o["indexed_count"] = indexed_count_;
  o["described_count"] = described_count_;
  o["failed_count"] = failed_count_;
  return o;
}

void IndexerState::reset() {
  std::lock_guard lock(mutex_);
  phase_ = "idle";
  started_at_.reset();
  phase_started_at_.reset();
  total_ = done_ = 0;
  current_file_.reset();
  last_completed_.reset();
  indexed_count_ = described_count_ = failed_count_ = 0;
}

IndexerState& indexer_state() {
  static IndexerState* s = new IndexerState;  // the watcher thread may use it until the end
  return *s;
}

}  // namespace vexo::search
