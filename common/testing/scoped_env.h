// Test support: an environment variable set (or removed) for the life of one object.
#pragma once

#include <optional>
#include <string>

namespace halvo::testing {

// Sets `name` to `value` (removes it for std::nullopt) and puts back what was there when it
// goes. Tests only: the programs themselves never write their environment after start-up.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace halvo::testing
