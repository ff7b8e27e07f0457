/*
 * Starts a child with its output piped, waits for the first line it prints and takes the value
 * after the key from it, so a constructed object means the child has reported in.
 */
#include "testing/fake_process.h"

#include <signal.h>
#include <unistd.h>

#include <stdexcept>

namespace halvo::testing {

FakeProcess::FakeProcess(std::vector<std::string> argv, const std::filesystem::path& cwd,
                         std::string_view key, std::string_view name) {
  halvo::process::Spec spec;
  spec.argv = std::move(argv);
  spec.env = halvo::process::Environment::current();
  spec.cwd = cwd;
  spec.out = halvo::process::Stream::pipe();
  spec.err = halvo::process::Stream::null();
  auto started = halvo::process::spawn(spec);
  pid_ = started.pid;
  out_ = std::move(started.out);
  std::string text;
  char buf[256];
  // A read may bring only part of the line, so pieces are gathered until a newline arrives.
  while (text.find('\n') == std::string::npos) {
    const auto n = ::read(out_.get(), buf, sizeof buf);
    if (n <= 0) {
      // The destructor does not run when a constructor throws, so the child is ended here.
      stop();
      throw std::runtime_error("the " + std::string(name) + " did not start: " + text);
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  const std::string prefix = std::string(key) + "=";
  const auto at = text.find(prefix);
  if (at == std::string::npos) {
    stop();
    throw std::runtime_error("unexpected " + std::string(name) + " output: " + text);
  }
  const auto start = at + prefix.size();
  value_ = text.substr(start, text.find('\n', start) - start);
  // A value such as {"a":1} leaves the port at 0.
  if (!value_.empty() && value_.front() >= '0' && value_.front() <= '9') port_ = std::stoi(value_);
}

FakeProcess::~FakeProcess() { stop(); }

void FakeProcess::stop() {
  ::kill(pid_, SIGTERM);
  halvo::process::wait(pid_);
}

}  // namespace halvo::testing
