/*
 * Holds one copy of the process environment behind a mutex. Readers get their own copy of it, so a
 * later change does not reach an environment already handed out.
 */
#include "vexo/config/child_env.h"

#include <mutex>

namespace vexo::config {

namespace {

struct Shared {
  std::mutex mutex;
  halvo::process::Environment env = halvo::process::Environment::current();
};

Shared& shared() {
  // Built on the first call of any function here, so that call must come after start-up has
  // finished changing the process environment.
  static Shared s;
  return s;
}

}  // namespace

halvo::process::Environment child_environment() {
  auto& s = shared();
  std::lock_guard lock(s.mutex);
  return s.env;
}

void set_child_variable(std::string_view key, std::string_view value) {
  auto& s = shared();
  std::lock_guard lock(s.mutex);
  s.env.set(key, value);
}

void unset_child_variable(std::string_view key) {
  auto& s = shared();
  std::lock_guard lock(s.mutex);
  s.env.unset(key);
}

}  // namespace vexo::config
