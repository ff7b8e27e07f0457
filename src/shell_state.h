// The process-wide values the supervisor and the commands share, each behind its own mutex.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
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

inline Locked<uint16_t> BACKEND_PORT;
inline Locked<std::optional<pid_t>> BACKEND_PROCESS;
inline Locked<std::optional<std::string>> BACKEND_TOKEN;
inline Locked<std::optional<std::filesystem::path>> BACKEND_RESOURCE_DIR;
inline Locked<std::optional<std::filesystem::path>> BACKEND_APP_DATA_DIR;
inline Locked<bool> SHUTTING_DOWN;

}  // namespace halvo::shell
