// The process-wide values the supervisor and the commands share, each behind its own mutex:
// any thread may load or store them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace halvo::shell {

template <class T>
struct Locked {
  std::mutex mutex;
  T value{};

  T load() {
    std::lock_guard lock(mutex);
    return value;
  }
  void store(T v) {
    std::lock_guard lock(mutex);
    value = std::move(v);
  }
};

// A replaceable process-wide service: any thread may take it; what it hands out stays alive
// while the caller holds it, even when it is replaced meanwhile.
template <class T>
class Replaceable {
 public:
  explicit Replaceable(std::shared_ptr<T> initial) : value_(std::move(initial)) {}
  std::shared_ptr<T> get() {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // An empty pointer leaves the current service in place.
  void replace(std::shared_ptr<T> next) {
    if (!next) return;
    std::lock_guard lock(mutex_);
    value_.swap(next);
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<T> value_;
};

inline Locked<uint16_t> BACKEND_PORT;
inline Locked<std::optional<pid_t>> BACKEND_PROCESS;
inline Locked<std::optional<std::string>> BACKEND_TOKEN;
inline Locked<std::optional<std::filesystem::path>> BACKEND_RESOURCE_DIR;
inline Locked<std::optional<std::filesystem::path>> BACKEND_APP_DATA_DIR;
inline Locked<bool> SHUTTING_DOWN;

}  // namespace halvo::shell
