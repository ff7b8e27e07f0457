// A test fake run as a child process: started with the parent's environment in its own folder,
// it prints "<KEY>=<port>" (or "<KEY>=<value>", such as a JSON object of ports) on its first
// line once it listens. Its standard output stays open
// (nothing follows the port line), its errors go to /dev/null, and it is ended (SIGTERM, then
// waited for) with this object.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "process/spawn.h"

namespace halvo::testing {

class FakeProcess {
 public:
  // `name` says which fake in the errors ("the fake web did not start: …").
  FakeProcess(std::vector<std::string> argv, const std::filesystem::path& cwd, std::string_view key,
              std::string_view name);
  ~FakeProcess();
  FakeProcess(const FakeProcess&) = delete;
  FakeProcess& operator=(const FakeProcess&) = delete;

  int port() const { return port_; }  // 0 when the value is not a number
  const std::string& value() const { return value_; }  // the text after "<KEY>=" on its line

 private:
  void stop();  // SIGTERM, then waits for it

  pid_t pid_ = -1;
  halvo::process::Fd out_;
  int port_ = 0;
  std::string value_;
};

}  // namespace halvo::testing
