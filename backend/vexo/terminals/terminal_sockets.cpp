#include "vexo/terminals/terminal_sockets.h"

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <spdlog/spdlog.h>

#include "net/fd.h"
#include "net/notice.h"
#include "net/router.h"
#include "net/runtime.h"
#include "process/spawn.h"
#include "text/text.h"
#include "vexo/config/child_env.h"
#include "vexo/config/settings.h"
#include "vexo/terminals/terminals.h"

namespace vexo::terminals {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

std::size_t incomplete_utf8_tail(std::string_view s) {
  const std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

namespace {

using net::Notice;
using net::wait_forever;

asio::awaitable<bool> send_json(const net::WebSocketPtr& ws, const json::object& msg) {
  co_return co_await ws->send_text(json::serialize(msg));
}

// {"type":"output","data":…}, written in one pass over the output (invalid UTF-8 as U+FFFD).
std::string output_message(std::string_view data) {
  constexpr std::string_view head = R"({"type":"output","data":)";
  const std::string quoted = halvo::text::json_quote(data);
  std::string msg;
  msg.reserve(head.size() + quoted.size() + 1);
  msg.append(head).append(quoted) += '}';
  return msg;
}

asio::awaitable<bool> send_output(const net::WebSocketPtr& ws, std::string_view data) {
  co_return co_await ws->send_text(output_message(data));
}

asio::awaitable<bool> send_exit(const net::WebSocketPtr& ws, int code) {
  const json::object msg{{"type", "exit"}, {"code", code}};
  co_return co_await send_json(ws, msg);
}

std::string with_crlf(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  for (const char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A client message, or nothing when it is not a JSON object.
std::optional<json::object> parse_message(const net::WsMessage& m) {
  boost::system::error_code ec;
  auto v = json::parse(m.data, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

std::string string_field(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// ---------------------------------------------------------------------------------------------
// Following a background terminal

int code_of(const VirtualTerminal& t) { return t.exit_code.value_or(-1); }

// Every new line, in order (those already waiting go out together), then the end.
asio::awaitable<void> forward_lines(net::WebSocketPtr ws, TerminalPtr t, OutputQueuePtr q) {
  for (;;) {
    co_await q->wait();
    std::string out;
    for (const auto& line : q->take()) out += line;
    if (!out.empty() && !co_await send_output(ws, with_crlf(out))) break;
    if (q->ended() && q->size() == 0) {
      co_await send_exit(ws, code_of(*t));
      break;
    }
  }
  // The socket stays open until the client leaves.
  co_await wait_forever();
}

// Reads the client's messages until it leaves (true) or an error ends the connection (false,
// logged under `label`): each JSON object goes to `input` or `other` by its type, a ping is
// answered; a message that is not a JSON object ends the connection.
using MessageHandler = std::function<asio::awaitable<void>(const json::object&)>;
asio::awaitable<bool> read_client(net::WebSocketPtr ws, std::string_view label, MessageHandler input,
                                  MessageHandler other) {
  try {
    for (;;) {
      auto m = co_await ws->read();
      if (!m) co_return true;
      auto msg = parse_message(*m);
      if (!msg) throw std::runtime_error("message is not a JSON object");
      const std::string type = string_field(*msg, "type");
      if (type == "input") {
        co_await input(*msg);
      } else if (type == "ping") {
        const json::object pong{{"type", "pong"}};
        co_await send_json(ws, pong);
      } else if (other) {
        co_await other(*msg);
      }
    }
  } catch (const std::exception& e) {
    spdlog::error("{} Error: {}", label, e.what());
  }
  co_return false;
}

asio::awaitable<void> read_follower(net::WebSocketPtr ws, std::string id) {
  const MessageHandler input = [id](const json::object& msg) -> asio::awaitable<void> {
    co_await get_terminal_manager().send_input(id, string_field(msg, "data"));
  };
  if (co_await read_client(ws, "[Virtual Terminal WS]", input, nullptr)) {
    spdlog::info("[Virtual Terminal WS] Client disconnected from {}", id);
  }
}

asio::awaitable<void> follow_terminal(net::WebSocketPtr ws, net::Request& req) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::string id = req.path_param("terminal_id");
  const TerminalPtr t = get_terminal_manager().get_terminal(id);
  if (!t) {
    const std::string missing = "[Terminal " + id + " not found]\r\n";
    co_await send_output(ws, missing);
    co_await send_exit(ws, 1);
    co_await ws->close();
    co_return;
  }
  // Subscribed before the replay, so that no line falls between the two.
  const auto q = t->subscribe_output();
  if (!t->output_buffer.empty()) {
    std::string all;
    for (const auto& line : t->output_buffer) all += line;
    co_await send_output(ws, with_crlf(all));
  }
  q->take();
  if (t->status != "running" && t->status != "starting") {
    t->unsubscribe_output(q);
    if (!t->ended()) {
      // Stopped a moment before its shell was reaped: its code follows at once.
      co_await (t->wait_ended() || net::sleep_for(std::chrono::milliseconds(500)));
    }
    co_await send_exit(ws, code_of(*t));
    co_await ws->close();
    co_return;
  }
  co_await (read_follower(ws, id) || forward_lines(ws, t, q));
  t->unsubscribe_output(q);
}

// ---------------------------------------------------------------------------------------------
// The interactive shell

std::string choose_shell(const halvo::process::Environment& env) {
  if (auto s = env.get("SHELL"); s && !s->empty()) return *s;
  std::string buf(16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_shell &&
      *found->pw_shell) {
    return found->pw_shell;
  }
  return "/bin/sh";
}

fs::path choose_folder(const std::string& cwd) {
  const auto& s = config::settings();
  const fs::path wanted = cwd.empty() ? s.PROJECTS_DIR : fs::path(cwd);
  std::error_code ec;
  if (fs::is_directory(wanted, ec)) return wanted;
  fs::create_directories(s.WORKSPACE_DIR, ec);
  return s.WORKSPACE_DIR;
}

// Every process of the session `sid` (the shell leads it), by /proc.
void kill_session(int sid, int sig) {
  DIR* d = ::opendir("/proc");
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end != '\0' || pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    if (!(rest >> state >> ppid >> pgrp >> session)) continue;
    if (session == sid) ::kill(static_cast<pid_t>(pid), sig);
  }
  ::closedir(d);
}

struct Shell {
  explicit Shell(const asio::any_io_executor& ex) : primary(ex), exit(ex), more(ex), room(ex) {}
  int pid = -1;
  net::AsyncFd primary;
  net::AsyncFd exit;  // the shell's pidfd
  bool reaped = false;
  std::optional<int> code;
  // Output read and not yet sent; the reader waits for room, the sender for more.
  std::string pending;
  bool drained = false;  // nothing more will be read
  Notice more;
  Notice room;
  bool exit_sent = false;
};

void reap(Shell& sh) {
  if (sh.reaped) return;
  int st = 0;
  pid_t r;
  while ((r = ::waitpid(sh.pid, &st, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r != sh.pid) return;
  sh.reaped = true;
  sh.exit.close();
  sh.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Reads what the primary side gives, a read at a time, while there is room. Ends at the end of
// the terminal (every secondary side closed: EIO), or, once `until_quiet`, when nothing waits.
asio::awaitable<void> read_primary(Shell& sh, bool until_quiet) {
  char buf[kPtyReadBytes];
  for (;;) {
    while (sh.pending.size() >= kPtyMessageBytes) co_await sh.room.wait();
    const std::size_t want = std::min(sizeof buf, kPtyMessageBytes - sh.pending.size());
    const ssize_t n = ::read(sh.primary.native_handle(), buf, want);
    if (n > 0) {
      sh.pending.append(buf, static_cast<std::size_t>(n));
      sh.more.fire();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (until_quiet) co_return;
      const auto ec = co_await sh.primary.wait_readable();
      if (ec) co_return;
      continue;
    }
    if (n < 0 && errno != EIO) spdlog::error("[Terminal WS] read error: {}", std::strerror(errno));
    co_return;  // the shell and everything on its terminal have gone
  }
}

asio::awaitable<void> wait_shell(Shell& sh) {
  co_await sh.exit.wait_readable();
  reap(sh);
}

// The output until the shell has ended, and the read after it of what it left.
asio::awaitable<void> produce(Shell& sh) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await (read_primary(sh, false) || wait_shell(sh));
  if (!sh.reaped) co_await wait_shell(sh);  // its terminal closed: the shell is ending
  co_await read_primary(sh, true);
  sh.drained = true;
  sh.more.fire();
}

asio::awaitable<bool> send_pending(const net::WebSocketPtr& ws, Shell& sh) {
  for (;;) {
    if (sh.pending.empty() && sh.drained) co_return true;
    const std::size_t keep = sh.drained ? 0 : incomplete_utf8_tail(sh.pending);
    if (sh.pending.size() <= keep) {
      co_await sh.more.wait();
      continue;
    }
    const std::size_t n = sh.pending.size() - keep;
    std::string msg = output_message(std::string_view(sh.pending).substr(0, n));
    sh.pending.erase(0, n);
    sh.room.fire();
    if (!co_await ws->send_text(std::move(msg))) co_return false;
  }
}

// Stops the shell and whatever still runs in its session.
asio::awaitable<void> stop_shell(Shell& sh) {
  reap(sh);
  if (!sh.reaped) {
    // What a closing terminal sends; an interactive shell passes it on to its jobs.
    ::kill(sh.pid, SIGHUP);
    if (::kill(-sh.pid, SIGTERM) != 0) ::kill(sh.pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kShellStopGrace;
    while (!sh.reaped && sh.exit.is_open() && co_await net::readable_before(sh.exit.native_handle(), deadline)) {
      reap(sh);
    }
  }
  // Jobs run in process groups of their own, which no group signal reaches.
  kill_session(sh.pid, SIGKILL);
  if (!sh.reaped && sh.exit.is_open()) {
    co_await net::readable_before(sh.exit.native_handle(),
                                  std::chrono::steady_clock::now() + std::chrono::seconds(5));
    reap(sh);
  }
}

// Sends the output while the shell lives; when it ends by itself, the exit and the close.
asio::awaitable<void> consume(net::WebSocketPtr ws, Shell& sh, bool& sent) {
  sent = co_await send_pending(ws, sh);
}

asio::awaitable<void> pump(net::WebSocketPtr ws, Shell& sh) {
  using namespace boost::asio::experimental::awaitable_operators;
  bool sent = false;
  co_await (produce(sh) && consume(ws, sh, sent));
  if (sent) {
    co_await stop_shell(sh);
    sh.exit_sent = true;
    co_await send_exit(ws, sh.code.value_or(-1));
    co_await ws->close(1000);
  }
  co_await wait_forever();
}

// A window size: a whole number from 0 to 65535; `fallback` when absent.
unsigned short window_size(const json::object& o, std::string_view key, unsigned short fallback) {
  const auto* v = o.if_contains(key);
  if (!v) return fallback;
  if (v->is_int64() && v->as_int64() >= 0 && v->as_int64() <= 65535) {
    return static_cast<unsigned short>(v->as_int64());
  }
  if (v->is_uint64() && v->as_uint64() <= 65535) return static_cast<unsigned short>(v->as_uint64());
  throw std::runtime_error("window size out of range: " + json::serialize(*v));
}

asio::awaitable<void> read_typist(net::WebSocketPtr ws, Shell& sh) {
  const MessageHandler input = [&sh](const json::object& msg) -> asio::awaitable<void> {
    co_await sh.primary.write_all(string_field(msg, "data"));
  };
  const MessageHandler other = [&sh](const json::object& msg) -> asio::awaitable<void> {
    if (string_field(msg, "type") != "resize") co_return;
    const auto cols = window_size(msg, "cols", 80);
    const auto rows = window_size(msg, "rows", 24);
    halvo::process::set_window_size(sh.primary.native_handle(), rows, cols);
  };
  if (co_await read_client(ws, "[Terminal WS]", input, other) && !sh.exit_sent) {
    spdlog::info("[Terminal WS] Client disconnected");
  }
}

asio::awaitable<void> interactive_shell(net::WebSocketPtr ws, net::Request& req) {
  using namespace boost::asio::experimental::awaitable_operators;
  const fs::path folder = choose_folder(req.query_param("cwd").value_or(""));
  auto env = config::child_environment();
  const std::string shell = choose_shell(env);
  env.set("TERM", "xterm-256color").set("COLORTERM", "truecolor").unset("HALVO_PHONE_BACKEND_TOKEN");

  Shell sh(co_await asio::this_coro::executor);
  bool failed = false;
  try {
    auto pty = halvo::process::open_pty(24, 80);
    halvo::process::Spec spec;
    spec.argv = {shell, "-l"};
    spec.env = std::move(env);
    spec.cwd = folder;
    spec.session_terminal = pty.secondary.get();
    const auto child = halvo::process::spawn(spec);
    sh.exit.assign(halvo::process::pidfd_or_stop(child.pid).release());
    sh.pid = child.pid;
    sh.primary.assign(pty.primary.release());
  } catch (const std::exception& e) {
    spdlog::error("[Terminal WS] Error: {}", e.what());
    failed = true;
  }
  if (failed) {
    co_await send_exit(ws, -1);
    co_return;
  }
  spdlog::info("[Terminal WS] PTY started pid={} shell={} cwd={}", sh.pid, shell, folder.string());

  co_await (read_typist(ws, sh) || pump(ws, sh));

  co_await stop_shell(sh);
  sh.primary.close();
  if (!sh.exit_sent) co_await send_exit(ws, sh.code.value_or(-1));
  spdlog::info("[Terminal WS] PTY pid={} cleaned up", sh.pid);
}

}  // namespace

void add_terminal_socket_routes(net::Router& router) {
  router.websocket("/ws/terminal/virtual/{terminal_id}", follow_terminal);
  router.websocket("/ws/terminal", interactive_shell);
}

}  // namespace vexo::terminals
