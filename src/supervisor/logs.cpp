/*
 * Sends log lines to standard error and to the start-up log, and turns the backend's raw pipe
 * output into such lines. A reader thread passes each chunk to LineSplitter, which hands whole
 * lines to a callback that adds the stream's prefix and writes to both places. The log is opened
 * by path for each line, so after a rotation even a reader that is still running writes to the new
 * file.
 */
#include "supervisor/logs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "shell_state.h"
#include "text/text.h"
#include "text_util.h"

namespace halvo::shell {

namespace {

// Goes on after a short write: if 60 of 100 bytes are taken, the other 40 follow in the next
// round. An error other than EINTR drops the rest silently.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void append_line(const std::filesystem::path& file, std::string_view line) {
  // O_APPEND puts each write at the current end, so several threads can log without overwriting
  // one another. O_CLOEXEC keeps the descriptor out of a backend started at the same moment.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::string data(line);
  data += '\n';
  write_all(fd, data);
  ::close(fd);
}

void print_err(std::string_view line) {
  std::string data(line);
  data += '\n';
  write_all(STDERR_FILENO, data);
}

// For 12, "port=1" and false the result is "[12] INFO port=1".
std::string format_log_line(long long unix_seconds, std::string_view message, bool is_error) {
  std::string line;
  line.reserve(message.size() + 32);
  line += '[';
  line += std::to_string(unix_seconds);
  line += "] ";
  line += is_error ? "ERROR" : "INFO";
  line += ' ';
  line += message;
  return line;
}

void write_log(const std::filesystem::path& log, std::string_view message, bool is_error) {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  long long secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A system clock set before 1970 is logged as 0.
  if (secs < 0) secs = 0;
  std::string line = format_log_line(secs, message, is_error);
  print_err("[HalvoPhone] " + line);
  append_line(log, line);
}

void append_supervisor_line(std::string_view line) {
  auto dir = BACKEND_APP_DATA_DIR.load();
  if (dir) append_line(*dir / kStartupLog, line);
}

// Text without a line feed waits in pending_ for the next call: "ab\r" followed by "\ncd" reports
// "ab" and keeps "cd".
void LineSplitter::feed(std::string_view bytes,
                        const std::function<void(std::string_view)>& on_line) {
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      pending_.append(bytes);
      return;
    }
    pending_.append(bytes.substr(0, nl));
    bytes.remove_prefix(nl + 1);
    // The view points into pending_, so it is valid only during the callback and pending_ may be
    // cleared only afterwards.
    std::string_view line = pending_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(line);
    pending_.clear();
  }
}

void LineSplitter::finish(const std::function<void(std::string_view)>& on_line) {
  // A stream that ends in a line feed has nothing left here, so no extra empty line is reported.
  if (pending_.empty()) return;
  std::string_view line = pending_;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  on_line(line);
  pending_.clear();
}

void run_log_reader(std::filesystem::path log, int fd, std::string stream_name) {
  const std::string prefix = "[Backend " + stream_name + "] ";
  auto emit = [&](std::string_view line) {
    // Checked per line and not per chunk, because a read can end in the middle of a multi-byte
    // character.
    if (!text::valid_utf8(line)) return;
    std::string out = prefix + std::string(line);
    print_err(out);
    append_line(log, out);
  };
  LineSplitter splitter;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file comes only when every copy of the write end is closed. A grandchild that
    // inherited the pipe can therefore delay the closing line beyond the backend's own exit.
    if (n <= 0) break;
    splitter.feed(std::string_view(buf, static_cast<size_t>(n)), emit);
  }
  splitter.finish(emit);
  ::close(fd);
  std::string closed = prefix + "*** pipe closed — backend process has exited ***";
  print_err(closed);
  append_line(log, closed);
}

void start_log_reader(std::filesystem::path log, int fd, std::string stream_name) {
  std::thread(run_log_reader, std::move(log), fd, std::move(stream_name)).detach();
}

}  // namespace halvo::shell
