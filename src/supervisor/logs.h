// The backend start-up log: the shell's own lines ("[{}] {} {}"), lines copied from the
// backend's pipes ("[Backend {}] {}") and the supervisor's "[Watchdog] " lines. Every line is
// appended with its own open, write and close; failures are ignored.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace halvo::shell {

inline constexpr std::string_view kStartupLog = "backend-startup.log";
inline constexpr std::string_view kStartupPrevLog = "backend-startup.prev.log";

// Appends `line` and a line feed in one write, creating the file (0666 before the umask).
void append_line(const std::filesystem::path& file, std::string_view line);
// Writes `line` and a line feed to standard error in one write.
void print_err(std::string_view line);

// "[<unix seconds>] INFO|ERROR <message>" to standard error (after "[HalvoPhone] ") and the log.
void write_log(const std::filesystem::path& log, std::string_view message, bool is_error);
std::string format_log_line(long long unix_seconds, std::string_view message, bool is_error);

// Appends a supervisor line to the start-up log of BACKEND_APP_DATA_DIR, when it is known.
void append_supervisor_line(std::string_view line);

// Splits a byte stream into lines at line feeds, dropping a carriage return before each.
class LineSplitter {
 public:
  void feed(std::string_view bytes, const std::function<void(std::string_view)>& on_line);
  void finish(const std::function<void(std::string_view)>& on_line);

 private:
  std::string pending_;
};

// Copies one pipe of the backend into standard error and the log until it closes; lines that
// are not valid UTF-8 are dropped. Owns `fd`.
void run_log_reader(std::filesystem::path log, int fd, std::string stream_name);
// Starts run_log_reader on a detached thread.
void start_log_reader(std::filesystem::path log, int fd, std::string stream_name);

}  // namespace halvo::shell
