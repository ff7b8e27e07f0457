// The terminal tools: execute_terminal runs one shell command and waits for it; the background
// terminals (list, read, send, stop, restart) come with the terminal manager.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "process/spawn.h"
#include "vexo/config/child_env.h"
#include "vexo/config/settings.h"
#include "vexo/security/sandbox.h"
#include "vexo/tools/child_run.h"
#include "vexo/tools/families.h"

namespace vexo::tools::families {

namespace json = boost::json;
namespace fs = std::filesystem;

inline constexpr int kTerminalDefaultTimeout = 60;  // seconds
inline constexpr int kTerminalMaxTimeout = 300;
inline constexpr std::size_t kTerminalMaxOutputChars = 50'000;

namespace {

// ---------------------------------------------------------------------------------------------
// Arguments

int timeout_arg(const json::object& args) {
  auto it = args.find("timeout");
  if (it == args.end() || !it->value().is_number()) return kTerminalDefaultTimeout;
  const double v = it->value().to_number<double>();
  if (!(v > 0)) return kTerminalDefaultTimeout;
  return static_cast<int>(std::min<double>(v, kTerminalMaxTimeout));
}

// Shell words as a POSIX shell splits them (quotes and backslashes), or nothing when the
// quoting does not balance.
std::optional<std::vector<std::string>> shell_words(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(cur));
      cur.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      if (++i >= s.size()) return std::nullopt;
      cur += s[i];
    } else if (c == '\'') {
      const auto end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      cur.append(s.substr(i + 1, end - i - 1));
      i = end;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < s.size() && s[j] != '"'; ++j) {
        if (s[j] == '\\' && j + 1 < s.size() &&
            std::string_view("\"\\$`").find(s[j + 1]) != std::string_view::npos) {
          ++j;
        }
        cur += s[j];
      }
      if (j >= s.size()) return std::nullopt;
      i = j;
    } else {
      cur += c;
    }
  }
  if (in_word) words.push_back(std::move(cur));
  return words;
}

std::vector<std::string> blank_words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\n') ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string home_expanded(const std::string& word) {
  if (!word.starts_with("~/")) return word;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + word.substr(1);
}

// In restricted mode, the first absolute or home-relative word outside the sandbox.
std::optional<std::string> word_outside_sandbox(const std::string& command) {
  if (config::settings().FILESYSTEM_MODE != "restricted") return std::nullopt;
  auto words = shell_words(command);
  if (!words) words = blank_words(command);
  for (const auto& w : *words) {
    if (!w.starts_with('/') && !w.starts_with("~/")) continue;
    const std::string path = home_expanded(w);
    if (!security::is_path_allowed(path)) return path;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The child process

// The children's environment without the per-launch token: a shell command has no business
// with it, and its output may leave the machine.
halvo::process::Environment shell_environment() {
  return config::child_environment().unset("HALVO_PHONE_BACKEND_TOKEN");
}

// Length of the well-formed UTF-8 sequence at `i`; 0 when there is none.
std::size_t utf8_len(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if ((c == 0xE0 && b(i + 1) < 0xA0) || (c == 0xED && b(i + 1) >= 0xA0)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    if ((c == 0xF0 && b(i + 1) < 0x90) || (c == 0xF4 && b(i + 1) >= 0x90)) return 0;
    return 4;
  }
  return 0;
}

// Decodes output as UTF-8, each invalid byte becoming U+FFFD.
std::string utf8_replacing(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_len(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The first `n` characters of valid UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n, bool& cut) {
  std::size_t chars = 0, i = 0;
  while (i < s.size()) {
    if (chars == n) {
      cut = true;
      return s.substr(0, i);
    }
    const auto c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  cut = false;
  return s;
}

}  // namespace

net::awaitable<std::string> handle_execute_terminal(ToolContext& ctx, const json::object& args) {
  const std::string command = string_arg(args, "command");
  if (command.empty()) co_return "Error: No command provided";
  const int timeout = timeout_arg(args);

  fs::path cwd;
  std::string error;
  try {
    std::string wd = string_arg(args, "working_directory");
    if (wd.empty()) {
      const fs::path ws = config::settings().WORKSPACE_DIR;
      std::error_code ec;
      fs::create_directories(ws, ec);
      wd = ws.string();
    }
    cwd = security::validate_path(wd);
  } catch (const security::SandboxViolation& e) {
    co_return std::string("Error: ") + e.what();
  }
  if (auto outside = word_outside_sandbox(command)) {
    co_return "Error: Command references a path outside the sandbox: " + *outside +
        ". Switch to full access mode in Settings > Security, or add the directory to your "
        "allowed list.";
  }

  ChildResult r;
  try {
    ChildRun run;
    run.spec.argv = {"/bin/sh", "-c", command};
    run.spec.env = shell_environment();
    run.spec.cwd = cwd;
    run.timeout = std::chrono::seconds(timeout);
    run.track_as = "execute_terminal";
    run.sequence_id = ctx.sequence_id();
    r = co_await run_child(std::move(run));
  } catch (const std::system_error& e) {
    error = e.code().message() + " (" + e.what() + ")";
    if (e.code() == std::errc::no_such_file_or_directory) {
      error = "working directory does not exist: " + cwd.string();
    }
  }
  if (!error.empty()) co_return "Error executing command: " + error;
  if (r.timed_out) co_return "Command timed out after " + std::to_string(timeout) + " seconds";

  std::string out = utf8_replacing(r.out);
  const std::string err = utf8_replacing(r.err);
  bool cut = false;
  out = first_chars(out, kTerminalMaxOutputChars, cut);
  if (cut) {
    out += "\n\n[Output truncated: it exceeded " + std::to_string(kTerminalMaxOutputChars) +
           " characters. Use more specific paths or filters.]";
  }
  std::vector<std::string> parts;
  if (!out.empty()) parts.push_back("Output:\n" + out);
  if (!err.empty()) parts.push_back("Stderr:\n" + err);
  if (r.status != 0) parts.push_back("[exit code: " + std::to_string(r.status) + "]");
  if (parts.empty()) co_return "Command executed successfully (no output)";
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) text += '\n';
    text += parts[i];
  }
  co_return text;
}


namespace {

const std::vector<ToolSpec> kDefinitions = {
    {"execute_terminal",
     "Run a shell command on the user's computer and wait for it to finish (up to `timeout` "
     "seconds). Servers and other long-running commands (dev servers, watchers, ngrok) start "
     "in a background terminal whose id is returned; read its output with read_terminal.",
     R"J({"command":{"type":"string","description":"The shell command to run"},
        "working_directory":{"type":"string","description":"Folder to run in (default: the workspace)"},
        "name":{"type":"string","description":"Friendly name of a background terminal, e.g. 'web-server'"},
        "timeout":{"type":"integer","description":"Seconds to wait for a command (default 60, at most 300)"}})J",
     "command"},
    {"list_terminals",
     "List the background terminals with their status, command and detected URLs.",
     R"J({"include_all":{"type":"boolean","description":"Also list other conversations' terminals (default false)"}})J"},
    {"read_terminal", "Show the recent output of a background terminal.",
     R"J({"terminal_id":{"type":"string","description":"Terminal id such as 'T001', or its name"},
        "lines":{"type":"integer","description":"Number of recent lines (default 50)"}})J",
     "terminal_id"},
    {"terminal_send", "Send input to an interactive background terminal.",
     R"J({"terminal_id":{"type":"string","description":"Terminal id or name"},
        "input":{"type":"string","description":"Text to send; a line feed stands for Enter"}})J",
     "terminal_id,input"},
    {"stop_terminal", "Stop the process of a background terminal.",
     R"J({"terminal_id":{"type":"string","description":"Terminal id or name"},
        "force":{"type":"boolean","description":"true: SIGKILL; false (default): SIGTERM"}})J",
     "terminal_id"},
    {"restart_terminal", "Restart a background terminal with the same command.",
     R"J({"terminal_id":{"type":"string","description":"Terminal id or name"}})J", "terminal_id"},
};

}  // namespace

Family terminal() {
  HandlerMap h = unavailable_handlers({"list_terminals", "read_terminal", "terminal_send",
                                       "stop_terminal", "restart_terminal", "list_processes",
                                       "read_process_log", "stop_process"});
  h["execute_terminal"] = HandlerEntry{handle_execute_terminal};
  return Family{"terminal", &kDefinitions, std::move(h)};
}

}  // namespace vexo::tools::families
