// Starting child processes: the one way the backend and the desktop program start a program.
//
// A child gets an argument vector (no shell), the environment it is given and nothing else,
// a working folder, its three standard streams as asked, a process group of its own, every
// signal at its default disposition and none blocked, and, when asked, a signal when the thread
// that started it ends. Every other descriptor of the parent is closed in the child.
//
// Thread safety: every function may be called from any thread; nothing here reads or changes
// process-wide state after the child is started (the environment is passed explicitly).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvo::process {

// A whole environment for a child, as KEY=value entries.
class Environment {
 public:
  Environment() = default;
  explicit Environment(std::vector<std::string> entries);

  // A copy of this process's environment. Reading it is safe only while nobody changes it,
  // so long-lived programs take it once at start-up and hand copies on.
  static Environment current();

  std::optional<std::string> get(std::string_view key) const;
  Environment& set(std::string_view key, std::string_view value);
  Environment& unset(std::string_view key);
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
};

// A file descriptor that is closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Where one standard stream of the child goes.
struct Stream {
  enum class Kind { Inherit, Null, Pipe, Descriptor, AppendFile, SameAsStdout };
  Kind kind = Kind::Inherit;
  int fd = -1;                  // Descriptor: the parent's descriptor (it stays the parent's)
  std::filesystem::path path;   // AppendFile: created with mode 0600 when missing

  static Stream inherit() { return {}; }
  static Stream null() { return {Kind::Null}; }
  static Stream pipe() { return {Kind::Pipe}; }
  static Stream descriptor(int fd) { return {Kind::Descriptor, fd}; }
  static Stream append_to(std::filesystem::path p) { return {Kind::AppendFile, -1, std::move(p)}; }
  // Standard error only: wherever standard output goes.
  static Stream same_as_stdout() { return {Kind::SameAsStdout}; }
};

struct Spec {
  // argv[0] is a path, or a name looked up in the PATH of `env` (the parent's PATH when `env`
  // has none).
  std::vector<std::string> argv;
  Environment env;
  std::filesystem::path cwd;  // empty: the parent's
  Stream in = Stream::null();
  Stream out = Stream::inherit();
  Stream err = Stream::inherit();
  bool own_process_group = true;
  // When set (a pseudo-terminal's secondary side): the child leads a new session, takes this
  // terminal as its three standard streams and as its controlling terminal, and `in`, `out`,
  // `err` and `own_process_group` are ignored. The descriptor stays the parent's.
  int session_terminal = -1;
  // Delivered to the child when the thread that started it ends (0: none). A child started
  // from a pool thread dies with that thread, so only long-lived starters ask for it.
  int parent_death_signal = 0;
  // Further descriptors the child gets at fixed numbers: the parent's `parent_fd` (it stays the
  // parent's) becomes the child's `child_fd`, which must be 3 or above and appear once.
  struct Handed {
    int parent_fd = -1;
    int child_fd = -1;
  };
  std::vector<Handed> handed;
};

// A started child: its id and the parent's ends of the piped streams.
struct Child {
  pid_t pid = -1;
  Fd in;   // write end, when Spec::in was a pipe
  Fd out;  // read end, when Spec::out was a pipe
  Fd err;  // read end, when Spec::err was a pipe
};

// A pseudo-terminal pair, both ends close-on-exec; the primary side is non-blocking.
struct Pty {
  Fd primary;
  Fd secondary;
};

// Opens a pair with the window size `rows` x `cols`. Throws std::system_error.
Pty open_pty(unsigned short rows, unsigned short cols);

// Sets the window size of a pseudo-terminal (either side); false with errno set on failure.
bool set_window_size(int fd, unsigned short rows, unsigned short cols);

// Starts the child. Throws std::system_error with the operating system's error (ENOENT for a
// program that is not found) when it cannot be started; nothing is left running then.
Child spawn(const Spec& spec);

// A descriptor of the child that becomes readable once it has ended (a pidfd). When none can be
// had, the child's process group is killed, the child reaped, and std::system_error thrown.
Fd pidfd_or_stop(pid_t pid);

// Waits for the child to end and returns its raw wait status.
int wait(pid_t pid);

// The exit code of a raw wait status; -1 when the child ended by a signal.
int exit_code(int status);

struct Captured {
  int exit_code = -1;     // -1 when it ended by a signal or timed out
  std::string output;     // what the child wrote to its standard output
  bool timed_out = false;
};

// Starts the child with standard output piped (spec.out is ignored) and collects what it
// writes until it closes it; when that takes longer than `timeout` the child (its group when it
// has one) is killed. Blocking. Throws as spawn does.
Captured run_captured(Spec spec, std::chrono::milliseconds timeout);

// The executable `name` in one of the folders of `path_value` (a PATH value); a name holding
// '/' is returned as it is when it names an executable file.
std::optional<std::filesystem::path> find_program(std::string_view name,
                                                  std::string_view path_value);

}  // namespace halvo::process
