// The terminal tools: execute_terminal runs one shell command and waits for it, or starts
// servers and commands sent to the background in a terminal of the terminal manager; the other
// tools list, read, feed, stop and restart those terminals.

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "net/runtime.h"
#include "process/spawn.h"
#include "text/text.h"
#include "vexo/coding/node_manager.h"
#include "vexo/config/child_env.h"
#include "vexo/config/settings.h"
#include "vexo/security/sandbox.h"
#include "vexo/tools/child_run.h"
#include "vexo/tools/families.h"
#include "vexo/tools/utf8_text.h"
#include "vexo/terminals/terminals.h"

namespace vexo::tools::families {

namespace json = boost::json;
namespace fs = std::filesystem;

// Used when the call gives no usable timeout; the tool's description repeats this number and the
// maximum as text, so change them together.
inline constexpr int kTerminalDefaultTimeout = 60;  // seconds
inline constexpr int kTerminalMaxTimeout = 300;
// Counted in characters and not bytes, because the check uses utf8::length.
inline constexpr std::size_t kTerminalMaxOutputChars = 50'000;

namespace {

// ---------------------------------------------------------------------------------------------
// Arguments

int timeout_arg(const json::object& args) {
  // A missing, non-numeric, zero or negative timeout gives the default of 60, and anything above
  // 300 is brought down to it: 900 becomes 300, and 2.7 becomes 2.
  auto it = args.find("timeout");
  if (it == args.end() || !it->value().is_number()) return kTerminalDefaultTimeout;
  const double v = it->value().to_number<double>();
  // Written as a negated comparison so that a NaN, for which every comparison is false, would take
  // the default as well.
  if (!(v > 0)) return kTerminalDefaultTimeout;
  // The limit is applied while the value is still a double; converting a huge number to int first
  // would be undefined behaviour.
  return static_cast<int>(std::min<double>(v, kTerminalMaxTimeout));
}

// Shell words as a POSIX shell splits them (quotes and backslashes), or nothing when the
// quoting does not balance.
std::optional<std::vector<std::string>> shell_words(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  // Tracks whether a word has begun, apart from whether it has any text, so that '' or "" yields
  // an empty word instead of vanishing.
  bool in_word = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words.push_back(std::move(cur));
      // A moved-from string has no specified content, so it is cleared before the next word
      // starts.
      cur.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (c == '\\') {
      // A backslash at the very end has nothing to escape, which counts as unbalanced quoting.
      if (++i >= s.size()) return std::nullopt;
      cur += s[i];
    } else if (c == '\'') {
      const auto end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      // Between single quotes everything is literal, backslashes included.
      cur.append(s.substr(i + 1, end - i - 1));
      // Leaves i on the closing quote, which the loop's ++i then steps over. The word stays open,
      // so 'a'b gives the single word ab.
      i = end;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < s.size() && s[j] != '"'; ++j) {
        // Inside double quotes a backslash is dropped only before a double quote, a backslash, a
        // dollar sign or a backquote. Before any other character it stays in the word.
        if (s[j] == '\\' && j + 1 < s.size() &&
            std::string_view("\"\\$`").find(s[j + 1]) != std::string_view::npos) {
          ++j;
        }
        cur += s[j];
      }
      // The inner loop ran off the end without meeting the closing quote.
      if (j >= s.size()) return std::nullopt;
      i = j;
    } else {
      cur += c;
    }
  }
  if (in_word) words.push_back(std::move(cur));
  return words;
}

// The fallback for text that shell_words refuses. It splits at blanks alone and leaves quote marks
// in the words; runs of blanks give no empty words.
std::vector<std::string> blank_words(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\n') ++j;
    // False only when trailing blanks brought i to the end of the text.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Keeps the slash after the tilde: with HOME as /home/x, "~/src" becomes "/home/x/src". With HOME
// unset it becomes "/src".
std::string home_expanded(const std::string& word) {
  if (!word.starts_with("~/")) return word;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + word.substr(1);
}

// In restricted mode, the first word outside the sandbox: each word is taken as a path, a
// relative one from the folder the command runs in (`cwd`), and judged once resolved, so that
// "../../etc/passwd", a link in the folder or the backend's own files count for what they are.
std::optional<std::string> word_outside_sandbox(const std::string& command, const fs::path& cwd) {
  // Modes other than "restricted" look at no word at all.
  if (config::settings().FILESYSTEM_MODE != "restricted") return std::nullopt;
  // When the quotes do not balance, the words are still judged, using the plain split at blanks.
  auto words = shell_words(command);
  if (!words) words = blank_words(command);
  for (const auto& w : *words) {
    if (w.empty()) continue;
    const bool rooted = w.starts_with('/') || w.starts_with("~/");
    // Options and the program's name go through the same test as file names: with /work as the
    // folder, "ls" is judged as /work/ls and "../x" as /work/../x.
    const std::string path = rooted ? home_expanded(w) : (cwd / w).string();
    try {
      // The error message shows a rooted word with its home folder filled in, and a relative one
      // just as it was typed.
      if (!security::is_path_allowed(path)) return rooted ? path : w;
    } catch (const fs::filesystem_error&) {
      // A word no path can be made of (too long, below a folder that cannot be searched)
      // names nothing the command could reach either.
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The child process

// The children's environment, with the chosen Node.js first on PATH, without the per-launch
// token: a shell command has no business with it, and its output may leave the machine.
net::awaitable<halvo::process::Environment> shell_environment() {
  // Both ways of running a command, in the background and waited for, take their environment from
  // here, so a variable to be kept from children is removed in one place.
  auto env = co_await coding::get_node_manager().get_env();
  env.unset("HALVO_PHONE_BACKEND_TOKEN");
  co_return env;
}

bool is_word_char(char c) {
  // The cast matters because std::isalnum is undefined for negative values, which bytes of
  // non-ASCII text can be where char is signed.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Whether the command holds "node", "npm" or "npx" as a whole word.
bool names_node(std::string_view command) {
  // "npm run dev" and "node.js" count, since a blank or a dot ends the word, while "node_modules"
  // does not, because the underscore continues it.
  for (std::string_view word : {"node", "npm", "npx"}) {
    // The search goes on one position after each hit, so "node_modules/x node" is still recognised
    // by its second occurrence.
    for (auto at = command.find(word); at != std::string_view::npos; at = command.find(word, at + 1)) {
      const bool starts = at == 0 || !is_word_char(command[at - 1]);
      const auto end = at + word.size();
      const bool ends = end == command.size() || !is_word_char(command[end]);
      if (starts && ends) return true;
    }
  }
  return false;
}

// The first `n` characters of `s`, followed by "..." when it is longer.
std::string cut(std::string_view s, std::size_t n) {
  // The limit leaves out the dots: a text longer than 50 characters cut at 50 comes back with 53.
  if (utf8::length(s) <= n) return std::string(s);
  return utf8::prefix(s, n) + "...";
}

// Background commands: those ending in "&" and those that look like servers (each pattern's
// pieces in this order within one line of the lower-cased command).
const std::vector<std::vector<std::string_view>> kServerPatterns = {
    {"python", "server"}, {"python", "-m", "http"}, {"npm", "start"}, {"npm", "dev"},
    {"node", "server"},   {"uvicorn"},              {"flask"},        {"ngrok"},
    {"localtunnel"},      {"serve"}};

// Each piece is searched for after the end of the one before it, so "npm run dev" matches npm then
// dev, but "dev npm" does not. Pieces match inside longer words too: "python3 -m http.server"
// matches python then server.
bool pieces_in_order(std::string_view line, const std::vector<std::string_view>& pieces) {
  std::size_t at = 0;
  for (const auto piece : pieces) {
    const auto found = line.find(piece, at);
    if (found == std::string_view::npos) return false;
    at = found + piece.size();
  }
  return true;
}

constexpr std::string_view kBroadRoots[] = {"/", "/Users", "/home", "/var", "/opt", "/System"};

// Tells whether a path is one of the roots or a folder directly below one, by counting slashes:
// "/home/x" has two and is broad, while "/home/x/src" has three and is not. For the root "/" the
// prefix becomes "//", so it matches little beyond "/" itself.
bool broad_start(const std::string& path) {
  for (const auto root : kBroadRoots) {
    if (path == root) return true;
    if (path.starts_with(std::string(root) + "/") && std::count(path.begin(), path.end(), '/') <= 2) {
      return true;
    }
  }
  return false;
}

// A word as a POSIX shell reads it back: bare when it holds only safe characters.
std::string shell_quote(const std::string& w) {
  // An empty word must not go out bare, since the shell would drop it; it comes back as ''.
  const bool bare = !w.empty() && std::all_of(w.begin(), w.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("@%+=:,./-_").find(static_cast<char>(c)) != std::string_view::npos;
  });
  if (bare) return w;
  std::string out = "'";
  for (const char c : w) {
    if (c == '\'') {
      // A single quote cannot stand between single quotes, so the quoting is closed, the quote
      // added within double quotes, and the quoting opened again: it's becomes 'it'"'"'s'.
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Why a child could not start, as the answer says it.
std::string start_failure(const std::system_error& e, const fs::path& cwd) {
  // The same error code can mean a missing program or a missing folder, so the folder is looked at
  // to tell which.
  if (e.code() == std::errc::no_such_file_or_directory && !fs::is_directory(cwd)) {
    return "working directory does not exist: " + cwd.string();
  }
  return e.code().message() + " (" + e.what() + ")";
}

// The answer to a background start, once the command has had its moment to print.
std::string background_answer(const terminals::VirtualTerminal& t) {
  // Lines for the name, addresses, ports, output and events appear only when there is something to
  // show, so a quiet command gets a short answer.
  std::vector<std::string> lines = {"📟 **Terminal " + t.id + "** started"};
  if (t.name) lines.push_back("   Name: " + *t.name);
  lines.push_back("   Command: `" + cut(t.command, 60) + "`");
  lines.push_back("   PID: " + (t.pid ? std::to_string(*t.pid) : std::string("N/A")));
  const auto join = [](const auto& items) {
    std::string out;
    for (const auto& i : items) {
      if (!out.empty()) out += ", ";
      // The choice has to be made at compile time: std::to_string does not accept a string, so an
      // ordinary if would not compile for the list of URLs.
      if constexpr (std::is_same_v<std::decay_t<decltype(i)>, std::string>) {
        out += i;
      } else {
        out += std::to_string(i);
      }
    }
    return out;
  };
  if (!t.detected_urls.empty()) lines.push_back("   🌐 URLs: " + join(t.detected_urls));
  if (!t.detected_ports.empty()) lines.push_back("   🔌 Ports: " + join(t.detected_ports));
  const std::string recent = t.get_recent_output(20);
  // Output made only of blanks is left out, but output that is shown keeps its own spacing.
  if (!halvo::text::trim(recent).empty()) {
    lines.push_back("");
    lines.push_back("📋 Initial output:");
    lines.push_back(utf8::length(recent) > 400 ? utf8::prefix(recent, 400) + "\n...[truncated]" : recent);
  }
  if (!t.events.empty()) {
    lines.push_back("");
    lines.push_back("🔔 Events: " + std::to_string(t.events.size()));
    // Shows the last three events. The size is compared first because an unsigned subtraction
    // would wrap: five events start at index 2, two events at 0.
    for (std::size_t i = t.events.size() > 3 ? t.events.size() - 3 : 0; i < t.events.size(); ++i) {
      const auto& e = t.events[i];
      lines.push_back("   [" + e.priority + "] " + e.event_type + ": " + utf8::prefix(e.message, 50));
    }
  }
  lines.push_back("");
  lines.push_back("💡 Use `read_terminal " + t.id + "` to see output, `list_terminals` to see all terminals");
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  return text;
}

// How long a background start waits for the first output and addresses.
constexpr std::chrono::milliseconds kBackgroundSettle{1500};

}  // namespace

bool runs_in_background(std::string_view command) {
  // The command is trimmed first, so blanks or a line feed after the "&" make no difference.
  if (halvo::text::trim(command).ends_with('&')) return true;
  const std::string lower = utf8::lower(command);
  std::string_view rest = lower;
  while (true) {
    const auto nl = rest.find('\n');
    // On the last line nl is npos, and substr then takes everything that is left.
    const auto line = rest.substr(0, nl);
    for (const auto& p : kServerPatterns) {
      if (pieces_in_order(line, p)) return true;
    }
    // Must come before the step below: npos + 1 wraps to 0, which would remove nothing and repeat
    // the same line forever.
    if (nl == std::string_view::npos) return false;
    rest.remove_prefix(nl + 1);
  }
}

// Limits the depth of a find that starts in a broad folder: "find / -name '*.log'" becomes "find /
// -maxdepth 5 -name '*.log'". Other commands come back exactly as given, without being split and
// joined again.
std::string limit_broad_find(const std::string& command) {
  if (!halvo::text::trim(command).starts_with("find ")) return command;
  auto parsed = shell_words(command);
  std::vector<std::string> words = parsed ? std::move(*parsed) : blank_words(command);
  // A caller who set a depth keeps it, whatever its value.
  if (std::find(words.begin(), words.end(), "-maxdepth") != words.end()) return command;
  // The second word is taken as the start folder. With no second word it is ".", which broad_start
  // does not count as broad.
  const std::string start = home_expanded(words.size() > 1 ? words[1] : std::string("."));
  if (!broad_start(start)) return command;
  // The option goes right behind the start folder, since find expects its paths before the options
  // and tests.
  words.insert(words.begin() + static_cast<long>(std::min<std::size_t>(2, words.size())), {"-maxdepth", "5"});
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += shell_quote(w);
  }
  return out;
}

// The steps run in a fixed order: settle the folder, judge the command's words, limit a broad
// find, provide Node.js, then start in the background or run and wait. A command that is refused
// therefore never leads to a Node.js installation.
net::awaitable<std::string> handle_execute_terminal(ToolContext& ctx, const json::object& args) {
  std::string command = string_arg(args, "command");
  if (command.empty()) co_return "Error: No command provided";
  const int timeout = timeout_arg(args);

  fs::path cwd;
  // Shared by both ways of starting: still empty after the start means the child was launched.
  std::string error;
  try {
    std::string wd = string_arg(args, "working_directory");
    if (wd.empty()) {
      const fs::path ws = config::settings().WORKSPACE_DIR;
      std::error_code ec;
      // The error code form keeps a failure from throwing here; if the folder is still missing
      // when the child starts, start_failure names it in the answer.
      fs::create_directories(ws, ec);
      wd = ws.string();
    }
    // What runs later uses the path returned by this check, not the text of the argument.
    cwd = security::validate_path(wd);
  } catch (const security::SandboxViolation& e) {
    co_return std::string("Error: ") + e.what();
  }
  // Needs cwd to be settled, because relative words are joined to it.
  if (auto outside = word_outside_sandbox(command, cwd)) {
    co_return "Error: Command references a path outside the sandbox: " + *outside +
        ". Switch to full access mode in Settings > Security, or add the directory to your "
        "allowed list.";
  }
  command = limit_broad_find(command);

  // The name test comes first, so a command that does not mention Node.js never waits for the node
  // manager, and ensure_node is awaited only when no Node.js is available.
  if (names_node(command) && !co_await coding::get_node_manager().is_available()) {
    const auto node = co_await coding::get_node_manager().ensure_node();
    if (node.status == "error") {
      co_return "Error: Node.js is required but could not be installed: " + node.error.value_or("");
    }
  }

  if (runs_in_background(command)) {
    // Trailing ampersands and blanks are removed because the terminal manager itself does the
    // running in the background: "npm start & " becomes "npm start". A command of nothing but
    // those characters becomes empty.
    const auto end = command.find_last_not_of("& \t\n");
    command.erase(end == std::string::npos ? 0 : end + 1);
    auto& manager = terminals::get_terminal_manager();
    terminals::TerminalPtr t;
    std::optional<std::string> name;
    // An empty name stays unset rather than becoming an empty string, so later tests for a name
    // see none.
    if (auto n = string_arg(args, "name"); !n.empty()) name = std::move(n);
    try {
      // Python holds back what it prints when its output is a pipe: a server's first lines
      // would wait for kilobytes more before read_terminal could show them.
      auto env = co_await shell_environment();
      // Set only when the environment has no value yet, so the user's own choice stays.
      if (!env.get("PYTHONUNBUFFERED")) env.set("PYTHONUNBUFFERED", "1");
      t = co_await manager.create_terminal(command, ctx.sequence_id(), cwd.string(), std::move(name),
                                           std::move(env));
    } catch (const std::system_error& e) {
      // Only a system_error becomes this answer; exceptions of other kinds go on to the caller.
      error = start_failure(e, cwd);
    }
    if (!error.empty()) co_return "Error executing command: " + error;
    // The first output and addresses belong in the answer; a command that has already ended
    // has said all it will.
    for (auto waited = std::chrono::milliseconds(0); waited < kBackgroundSettle && t->status == "running";
         waited += std::chrono::milliseconds(50)) {
      // At most 30 rounds of 50 ms make up the 1.5 seconds. The coroutine is suspended meanwhile
      // instead of blocking its thread, and the status is read afresh before each round.
      co_await net::sleep_for(std::chrono::milliseconds(50));
    }
    co_return background_answer(*t);
  }

  ChildResult r;
  try {
    ChildRun run;
    // The command goes to the shell as one argument, so pipes, quotes and variables are
    // interpreted by /bin/sh and not by the splitting done above.
    run.spec.argv = {"/bin/sh", "-c", command};
    run.spec.env = co_await shell_environment();
    run.spec.cwd = cwd;
    run.timeout = std::chrono::seconds(timeout);
    run.track_as = "execute_terminal";
    run.sequence_id = ctx.sequence_id();
    r = co_await run_child(std::move(run));
  } catch (const std::system_error& e) {
    error = start_failure(e, cwd);
  }
  if (!error.empty()) co_return "Error executing command: " + error;
  // Comes before the output is looked at, so a command that ran out of time is answered with this
  // sentence alone.
  if (r.timed_out) co_return "Command timed out after " + std::to_string(timeout) + " seconds";

  // Repaired before it is measured and cut, so that both work on valid UTF-8 whatever bytes the
  // command printed.
  std::string out = halvo::text::repair_utf8(r.out);
  const std::string err = halvo::text::repair_utf8(r.err);
  // Exactly 50,000 characters pass whole; from 50,001 on the text is cut and a note added. The
  // note itself comes on top of the limit.
  if (utf8::length(out) > kTerminalMaxOutputChars) {
    out = utf8::prefix(out, kTerminalMaxOutputChars);
    out += "\n\n[Output truncated: it exceeded " + std::to_string(kTerminalMaxOutputChars) +
           " characters. Use more specific paths or filters.]";
  }
  std::vector<std::string> parts;
  if (!out.empty()) parts.push_back("Output:\n" + out);
  if (!err.empty()) parts.push_back("Stderr:\n" + err);
  // A failing command that printed nothing still yields this part, so it is never reported as
  // successful. With "x" on stderr and status 2 the answer is "Stderr:", "x" and "[exit code: 2]",
  // each on its own line.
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

using terminals::TerminalPtr;

// Puts line feeds between the lines and none at the end; an empty string in the list therefore
// shows as a blank line.
std::string lines_text(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  return text;
}

// The terminal an argument names: its id in any case, else its friendly name as given.
// Empty, with `error` set, when there is none.
TerminalPtr find_terminal(const json::object& args, std::string& error) {
  // The id is tried before the name, so where both would match, the id wins: "t001" finds the
  // terminal T001 even if another one is named "t001".
  const std::string wanted = string_arg(args, "terminal_id");
  if (wanted.empty()) {
    error = "Error: No terminal_id provided";
    return nullptr;
  }
  std::string upper = wanted;
  // Taking unsigned char keeps std::toupper within its defined range for non-ASCII names.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  auto& manager = terminals::get_terminal_manager();
  TerminalPtr t = manager.get_terminal(upper);
  if (!t) t = manager.get_terminal_by_name(wanted);
  if (!t) error = "Error: Terminal '" + wanted + "' not found";
  return t;
}

std::string event_line(const terminals::TerminalEvent& e, std::size_t message_chars) {
  // A limit of 0 means the whole message: the list passes 40 to stay short, while read_terminal
  // passes 0.
  return "[" + e.priority + "] " + e.event_type + ": " +
         (message_chars ? utf8::prefix(e.message, message_chars) : e.message);
}

net::awaitable<std::string> handle_list_terminals(ToolContext& ctx, const json::object& args) {
  const bool all = bool_arg(args, "include_all");
  const std::string sequence = ctx.sequence_id();
  auto& manager = terminals::get_terminal_manager();
  const std::vector<TerminalPtr> list =
      all ? manager.get_all_terminals() : manager.get_terminals_for_sequence(sequence);
  // The wording follows include_all, so an empty answer for this sequence does not claim that no
  // terminal exists elsewhere.
  if (list.empty()) co_return all ? "No terminals running." : "No terminals in this sequence.";
  std::vector<std::string> lines = {"📟 **Terminals** (" + std::to_string(list.size()) + "):", ""};
  for (const auto& t : list) {
    // Yellow covers every status other than running and stopped; the exact word follows on the
    // same line.
    const char* mark = t->status == "running" ? "🟢" : t->status == "stopped" ? "🔴" : "🟡";
    lines.push_back(std::string(mark) + " **" + t->id + "**" + (t->name ? " (" + *t->name + ")" : "") +
                    " - " + t->status);
    lines.push_back("   Command: `" + cut(t->command, 50) + "`");
    lines.push_back("   PID: " + (t->pid ? std::to_string(*t->pid) : std::string("N/A")));
    if (!t->detected_urls.empty()) {
      std::string urls;
      for (std::size_t i = 0; i < t->detected_urls.size() && i < 3; ++i) {
        urls += (i ? ", " : "") + t->detected_urls[i];
      }
      lines.push_back("   🌐 URLs: " + urls);
    }
    // These pointers lead into the terminal's own list of events. They are used up before the next
    // terminal and with no co_await in between; a suspension here could let the list change
    // beneath them.
    std::vector<const terminals::TerminalEvent*> urgent;
    for (const auto& e : t->events) {
      if (e.priority == "critical" || e.priority == "high") urgent.push_back(&e);
    }
    // Shows only the last two urgent events; with five of them the loop starts at index 3.
    for (std::size_t i = urgent.size() > 2 ? urgent.size() - 2 : 0; i < urgent.size(); ++i) {
      lines.push_back("   🔔 " + event_line(*urgent[i], 40));
    }
    // Left out in the default list, where the terminals belong to the caller's own sequence.
    if (!all || t->sequence_id != sequence) lines.push_back("   Sequence: " + t->sequence_id);
    lines.push_back("");
  }
  co_return lines_text(lines);
}

net::awaitable<std::string> handle_read_terminal(ToolContext&, const json::object& args) {
  std::string error;
  const TerminalPtr t = find_terminal(args, error);
  if (!t) co_return error;
  const long long wanted = int_arg(args, "lines", 50);
  // Raised to at least 1 before the cast, since a negative number would turn into a huge unsigned
  // one: 0 and -5 both read one line.
  const std::string output = t->get_recent_output(static_cast<std::size_t>(std::max(1LL, wanted)));
  std::vector<std::string> lines = {"📟 **" + t->id + "** " + (t->status == "running" ? "🟢" : "🔴") + " " +
                                    t->status + (t->name ? " (" + *t->name + ")" : "")};
  if (!t->detected_urls.empty()) {
    std::string urls;
    for (const auto& u : t->detected_urls) urls += (urls.empty() ? "" : ", ") + u;
    lines.push_back("🌐 URLs: " + urls);
  }
  if (!t->events.empty()) {
    lines.push_back("");
    lines.push_back("🔔 Recent events (" + std::to_string(t->events.size()) + " total):");
    // Lists the last five events in full; with seven the loop starts at index 2. The heading above
    // gives the total, so it can exceed what is listed.
    for (std::size_t i = t->events.size() > 5 ? t->events.size() - 5 : 0; i < t->events.size(); ++i) {
      lines.push_back("   " + event_line(t->events[i], 0));
    }
  }
  lines.push_back("");
  // The count is of the whole buffer, not of the lines shown below, which tells the reader whether
  // asking for more would bring any.
  lines.push_back("📋 Output (" + std::to_string(t->output_buffer.size()) + " lines total):");
  lines.push_back(output.empty() ? "(no output)" : output);
  co_return lines_text(lines);
}

net::awaitable<std::string> handle_terminal_send(ToolContext&, const json::object& args) {
  std::string error;
  const TerminalPtr t = find_terminal(args, error);
  if (!t) co_return error;
  const std::string input = string_arg(args, "input");
  if (input.empty()) co_return "Error: No input provided";
  // The input goes on exactly as given, with no line feed added here, so the caller must include
  // one to press Enter. The terminal's own id is used because the argument may have been a name or
  // in lower case.
  if (co_await terminals::get_terminal_manager().send_input(t->id, input)) {
    co_return "✅ Sent to terminal " + t->id + ": `" + cut(input, 50) + "`";
  }
  co_return "Error: Could not send input to terminal " + t->id +
      " (may not be running or not accept input)";
}

net::awaitable<std::string> handle_stop_terminal(ToolContext&, const json::object& args) {
  std::string error;
  const TerminalPtr t = find_terminal(args, error);
  if (!t) co_return error;
  const bool force = bool_arg(args, "force");
  // The force flag is handed to the manager, whose result alone decides between the two answers.
  if (co_await terminals::get_terminal_manager().stop_terminal(t->id, force)) {
    co_return "✅ Terminal " + t->id + " stopped" + (force ? " (forced)" : "");
  }
  co_return "Error: Could not stop terminal " + t->id;
}

net::awaitable<std::string> handle_restart_terminal(ToolContext&, const json::object& args) {
  std::string error;
  const TerminalPtr t = find_terminal(args, error);
  if (!t) co_return error;
  TerminalPtr again;
  try {
    again = co_await terminals::get_terminal_manager().restart_terminal(t->id);
  } catch (const std::system_error& e) {
    // The cause goes to the log only. After an exception again is still null, so it ends in the
    // same answer as a manager that returned no terminal.
    spdlog::warn("Restart of terminal {} failed: {}", t->id, e.what());
  }
  if (!again) co_return "Error: Could not restart terminal " + t->id;
  // Both ids are given because later calls have to use that of the terminal returned by the
  // restart.
  co_return "✅ Terminal " + t->id + " restarted as " + again->id + " (PID: " +
      (again->pid ? std::to_string(*again->pid) : std::string("N/A")) + ")";
}

}  // namespace

namespace {

// Each entry holds the name, the description, the JSON of the properties and, separated by commas,
// the required arguments; list_terminals requires none and leaves that out. The argument names
// must match those the handlers read, since nothing here ties the two together.
const std::vector<ToolSpec> kTerminalDefinitions = {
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

// The definitions are passed by address, which stays valid because the list lives at namespace
// scope for the whole run. The handler map is larger than that list: a tool added to one needs its
// entry in the other to be both described and runnable.
Family terminal() {
  HandlerMap h;
  h["execute_terminal"] = HandlerEntry{handle_execute_terminal};
  h["list_terminals"] = HandlerEntry{handle_list_terminals};
  h["read_terminal"] = HandlerEntry{handle_read_terminal};
  h["terminal_send"] = HandlerEntry{handle_terminal_send};
  h["stop_terminal"] = HandlerEntry{handle_stop_terminal};
  h["restart_terminal"] = HandlerEntry{handle_restart_terminal};
  // Older names, run only when named.
  h["list_processes"] = HandlerEntry{handle_list_terminals};
  h["read_process_log"] = HandlerEntry{handle_read_terminal};
  h["stop_process"] = HandlerEntry{handle_stop_terminal};
  return Family{"terminal", &kTerminalDefinitions, std::move(h)};
}

}  // namespace vexo::tools::families
