/*
 * Runs shell commands as background terminals and turns their output into buffered lines, events,
 * URLs and ports. A started terminal gets two tasks: monitor reads the pipe, cuts it into lines
 * and passes them to handle_line, which feeds the buffer, the followers, the callbacks and the
 * hub, while reap waits for the shell and records its exit code. Either may finish first, so both
 * call end_if_done, which marks the end once the status has left "running" and the shell is
 * reaped. The state has no locks: it relies on one loop thread, and other tasks can change it
 * across a co_await.
 */
#include "vexo/terminals/terminals.h"

#include "vexo/senses/sensory_hub.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "net/fd.h"
#include "net/log_text.h"
#include "net/notice.h"
#include "net/runtime.h"
#include "text/text.h"
#include "vexo/config/child_env.h"
#include "vexo/config/settings.h"
#include "vexo/database/db_time.h"

namespace vexo::terminals {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// What an output line holds

namespace {

// A word character as a pattern's \w sees it; bytes of non-ASCII characters count as letters.
bool word_byte(char c) {
  // std::isalnum is undefined for negative values, which a plain char gives for bytes from 0x80
  // up, hence the cast.
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || std::isalnum(u) || c == '_';
}

bool space_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view without_line_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The whole text has to be a number that fits: "3000" gives 3000, while "", "30x" and a value too
// big for long long give nothing.
std::optional<long long> parse_number(std::string_view digits) {
  long long v = 0;
  const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

}  // namespace

// Returns the first well-formed marker, wherever it stands in the line. "[VEXO_EVENT:build:high]
// done\n" gives type "build", priority "high" and message "done". A candidate with an empty or
// broken part is passed over and the search goes on one byte later.
std::optional<LineMarker> find_event_marker(std::string_view line) {
  static constexpr std::string_view kOpen = "[VEXO_EVENT:";
  for (auto at = line.find(kOpen); at != std::string_view::npos; at = line.find(kOpen, at + 1)) {
    std::size_t i = at + kOpen.size();
    const std::size_t type_start = i;
    while (i < line.size() && word_byte(line[i])) ++i;
    if (i == type_start || i >= line.size() || line[i] != ':') continue;
    const std::size_t prio_start = ++i;
    while (i < line.size() && word_byte(line[i])) ++i;
    if (i == prio_start || i >= line.size() || line[i] != ']') continue;
    LineMarker m;
    // prio_start is already past the colon, so the type ends one byte before it.
    m.type = line.substr(type_start, prio_start - 1 - type_start);
    m.priority = line.substr(prio_start, i - prio_start);
    ++i;
    while (i < line.size() && space_byte(line[i])) ++i;
    m.message = without_line_end(line.substr(i));
    return m;
  }
  return std::nullopt;
}

// Repeats within the line are kept here; handle_line drops the addresses it already knows.
std::vector<std::string> find_urls(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    const auto at = line.find("http", i);
    if (at == std::string_view::npos) break;
    const auto rest = line.substr(at);
    // The length of the scheme also marks how far the trimming below may go back.
    const std::size_t scheme = rest.starts_with("https://") ? 8 : rest.starts_with("http://") ? 7 : 0;
    if (scheme == 0) {
      i = at + 4;
      continue;
    }
    std::size_t end = at + scheme;
    while (end < line.size() && !space_byte(line[end]) && line[end] != '<' && line[end] != '>' &&
           line[end] != '"') {
      ++end;
    }
    // The search resumes after the untrimmed stretch, so an address embedded in another one's
    // query is not reported a second time.
    i = end;
    // Punctuation that closes a sentence or a parenthesis around the address is not part of
    // it: "(http://127.0.0.1:8000/) ..." gives http://127.0.0.1:8000/.
    while (end > at + scheme) {
      const char last = line[end - 1];
      const auto url = line.substr(at, end - at);
      if (std::string_view(".,;:!?").find(last) != std::string_view::npos ||
          (last == ')' && std::count(url.begin(), url.end(), '(') < std::count(url.begin(), url.end(), ')'))) {
        --end;
      } else {
        break;
      }
    }
    if (end > at + scheme) out.emplace_back(line.substr(at, end - at));
  }
  return out;
}

std::optional<long long> local_port(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  auto authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(authority.substr(0, colon));
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host != "localhost" && host != "127.0.0.1") return std::nullopt;
  const auto digits = authority.substr(colon + 1);
  // Signs are refused here because from_chars would accept a leading minus.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const auto port = parse_number(digits);
  if (!port || *port > 65535) return std::nullopt;
  return port;
}

std::optional<std::string> first_local_url(const std::vector<std::string>& urls) {
  for (const auto& url : urls)
    if (local_port(url)) return url;
  return std::nullopt;
}

// "port: 3000" matches at 0, skips ": " to 6, reads digits up to 10 and gives 3000. At least one
// colon or space is needed, so "port3000" gives nothing. The word may end a longer one, as in
// "transport 80", and the number is not held to the range of real ports.
std::vector<long long> find_port_mentions(std::string_view line) {
  std::vector<long long> out;
  std::size_t i = 0;
  while (i + 4 <= line.size()) {
    const auto word = line.substr(i, 4);
    if (word != "port" && word != "Port" && word != "PORT") {
      ++i;
      continue;
    }
    std::size_t j = i + 4;
    while (j < line.size() && (line[j] == ':' || space_byte(line[j]))) ++j;
    std::size_t k = j;
    while (k < line.size() && line[k] >= '0' && line[k] <= '9') ++k;
    if (j == i + 4 || k == j) {
      ++i;
      continue;
    }
    // Digits that overflow long long are dropped, and the scan still moves past them.
    if (const auto n = parse_number(line.substr(j, k - j))) out.push_back(*n);
    i = k;
  }
  return out;
}

std::string log_file_name(std::string_view id, std::chrono::system_clock::time_point created,
                          std::string_view command) {
  // The stamp is in UTC, so the name does not depend on the machine's time zone.
  const std::time_t t = std::chrono::system_clock::to_time_t(created);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
  std::string safe;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < command.size() && chars < 30; ++chars) {
    // Counts characters, not bytes, so a multibyte character is copied whole. The minimum of 1
    // keeps the loop moving when no sequence length is found.
    const std::size_t n = std::max<std::size_t>(1, halvo::text::utf8_sequence_length(command.substr(i)));
    const char c = command[i];
    if (n > 1 || std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') {
      safe.append(command.substr(i, n));
    } else {
      // Slashes become '_' too, so a command cannot add a directory to the log path: "./run.sh a"
      // gives "__run_sh_a".
      safe += '_';
    }
    i += n;
  }
  return std::string(id) + "_" + stamp + "_" + safe + ".log";
}

// ---------------------------------------------------------------------------------------------
// Followers

struct OutputQueue::Wake {
  net::Notice notice{net::io().get_executor()};
};

OutputQueue::OutputQueue() : wake_(std::make_unique<Wake>()) {}
// Defined here because the header only declares Wake, and unique_ptr needs the complete type to
// delete it.
OutputQueue::~OutputQueue() = default;

std::vector<std::string> OutputQueue::take() {
  std::vector<std::string> out(std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
  lines_.clear();
  return out;
}

// Returns at once when there is something to take, so a follower has to empty the queue before
// waiting again.
asio::awaitable<void> OutputQueue::wait() {
  if (!lines_.empty() || ended_) co_return;
  co_await wake_->notice.wait();
}

// A full queue refuses the new line and keeps the older ones. add_output ignores the result, so a
// slow follower never holds up the terminal.
bool OutputQueue::offer(const std::string& line) {
  if (ended_ || lines_.size() >= kCapacity) return false;
  lines_.push_back(line);
  wake_->notice.fire();
  return true;
}

// Lines already queued stay, so a follower should take once more after it sees ended().
void OutputQueue::end() {
  ended_ = true;
  wake_->notice.fire();
}

// ---------------------------------------------------------------------------------------------
// Terminals

// The running side of a terminal: its pipes, its shell's pidfd and whether the shell is reaped.
struct VirtualTerminal::Process {
  explicit Process(const asio::any_io_executor& ex) : out(ex), in(ex), exit(ex) {}
  net::AsyncFd out;
  net::AsyncFd in;
  net::AsyncFd exit;  // the shell's pidfd
  // Until this is set the kernel cannot give the shell's pid to another process; signal_group
  // depends on it.
  bool reaped = false;
  // True while monitor has the output pipe to read, which tells stop_terminal whether there is a
  // read to cancel.
  bool monitoring = false;
};

VirtualTerminal::VirtualTerminal(std::string id_, std::optional<std::string> name_,
                                 std::string sequence_id_, std::string command_,
                                 std::string working_dir_)
    : id(std::move(id_)),
      name(std::move(name_)),
      sequence_id(std::move(sequence_id_)),
      command(std::move(command_)),
      working_dir(std::move(working_dir_)),
      created_at(net::system_now()) {}

// Defined here, where Process is a complete type.
VirtualTerminal::~VirtualTerminal() = default;

void VirtualTerminal::add_output(std::string line) {
  // Followers get their copies first, because the next step moves the line away.
  for (const auto& q : subscribers_) q->offer(line);
  output_buffer.push_back(std::move(line));
  while (output_buffer.size() > max_buffer_lines) output_buffer.pop_front();
}

OutputQueuePtr VirtualTerminal::subscribe_output() {
  auto q = std::make_shared<OutputQueue>();
  // A late follower gets a queue that has already ended; otherwise its wait would have nothing
  // left to wake it.
  if (ended_) q->end();
  subscribers_.push_back(q);
  return q;
}

void VirtualTerminal::unsubscribe_output(const OutputQueuePtr& queue) {
  std::erase(subscribers_, queue);
}

asio::awaitable<void> VirtualTerminal::wait_ended() {
  if (ended_) co_return;
  auto q = subscribe_output();
  // Unsubscribes however the coroutine is left, including by cancellation, so no abandoned queue
  // keeps collecting lines.
  struct Leave {
    VirtualTerminal* t;
    OutputQueuePtr q;
    ~Leave() { t->unsubscribe_output(q); }
  } leave{this, q};
  while (!q->ended()) {
    // The lines are thrown away on purpose: with any left in the queue, wait would return at once
    // and the loop would spin without giving way to other tasks.
    q->take();
    co_await q->wait();
  }
}

// Called after each step that may be the last: a failed start, a stop, the end of the output and
// the reaping. The checks make the order of these irrelevant, and ended_ makes the end happen
// once.
void VirtualTerminal::end_if_done() {
  if (ended_ || status == "running" || status == "starting") return;
  // Without a pid no reaper was started, so a failed start ends immediately.
  if (proc_ && pid && !proc_->reaped) return;
  ended_ = true;
  for (const auto& q : subscribers_) q->end();
}

void VirtualTerminal::add_event(TerminalEvent event) {
  events.push_back(std::move(event));
  if (events.size() > max_events) {
    events.erase(events.begin(), events.begin() + static_cast<long>(events.size() - max_events));
  }
}

std::string VirtualTerminal::get_recent_output(std::size_t lines) const {
  // With 500 lines buffered and 50 wanted this starts at 450; with 20 buffered it starts at 0,
  // which also avoids an unsigned underflow.
  const std::size_t from = output_buffer.size() > lines ? output_buffer.size() - lines : 0;
  std::string out;
  for (std::size_t i = from; i < output_buffer.size(); ++i) out += output_buffer[i];
  return out;
}

namespace {

std::string iso(std::chrono::system_clock::time_point t) {
  return database::to_iso8601(std::chrono::floor<std::chrono::microseconds>(t));
}

}  // namespace

// Values not known yet appear as null. The line and event counts are those still held, so they
// stop growing at the buffer limits.
json::object VirtualTerminal::to_dict() const {
  json::array urls, ports;
  for (const auto& u : detected_urls) urls.emplace_back(u);
  for (const auto p : detected_ports) ports.emplace_back(p);
  return json::object{
      {"id", id},
      {"name", name ? json::value(*name) : json::value(nullptr)},
      {"sequence_id", sequence_id},
      {"pid", pid ? json::value(*pid) : json::value(nullptr)},
      {"command", command},
      {"working_dir", working_dir},
      {"status", status},
      {"exit_code", exit_code ? json::value(*exit_code) : json::value(nullptr)},
      {"created_at", iso(created_at)},
      {"stopped_at", stopped_at ? json::value(iso(*stopped_at)) : json::value(nullptr)},
      {"detected_urls", std::move(urls)},
      {"detected_ports", std::move(ports)},
      {"output_lines", output_buffer.size()},
      {"events_count", events.size()},
  };
}

// ---------------------------------------------------------------------------------------------
// The manager

namespace {

// An exit with status 3 gives 3, and a death by SIGKILL (9) gives -9.
int status_code(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return -WTERMSIG(raw);
  return -1;
}

// Signal 0 only tests for existence. EPERM still means that members exist. An exited but unreaped
// shell counts as a member, so the group can look alive until reap has run.
bool group_alive(int pgid) { return ::kill(-pgid, 0) == 0 || errno == EPERM; }

// Signals the process group led by `pid`, or, while `pid` is not reaped, `pid` alone when it
// leads none. Throws on other failures.
void signal_group(int pid, int sig, bool reaped) {
  if (::kill(-pid, sig) == 0) return;
  if (errno != ESRCH) throw std::system_error(errno, std::generic_category(), "kill");
  // Once the shell is reaped its pid may belong to an unrelated process, so the pid alone must not
  // be signalled.
  if (reaped) return;
  if (::kill(pid, sig) != 0 && errno != ESRCH) throw std::system_error(errno, std::generic_category(), "kill");
}

// The log is readable by its owner only, and O_CLOEXEC keeps the descriptor out of the shells
// started later. A directory that cannot be created shows up as a failed open, and null lets the
// terminal run without a log.
FILE* open_log(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE* f = ::fdopen(fd, "a");
  if (!f) ::close(fd);
  return f;
}

// Splits `pending` into the complete lines it holds (and pieces of kMaxLineBytes of a longer
// one, cut before a UTF-8 sequence), leaving the rest.
template <class F>
void take_lines(std::string& pending, F&& line) {
  // Moves over the pieces handed out, so the string is shifted once at the end rather than for
  // each line.
  std::size_t start = 0;
  while (true) {
    const auto nl = pending.find('\n', start);
    const std::size_t avail = (nl == std::string::npos ? pending.size() : nl + 1) - start;
    // A line of exactly 65536 bytes including its newline goes out whole. Without a newline that
    // many bytes are cut already, which keeps the leftover below the limit.
    if (avail > kMaxLineBytes || (nl == std::string::npos && avail == kMaxLineBytes)) {
      std::size_t n = kMaxLineBytes;
      // Bytes of the form 10xxxxxx continue a character. A UTF-8 sequence has at most three of
      // them, so going back three steps is enough to reach its first byte.
      for (std::size_t back = 0; back < 3 && n > 0 &&
                                 (static_cast<unsigned char>(pending[start + n]) & 0xC0) == 0x80;
           ++back) {
        --n;
      }
      line(pending.substr(start, n));
      start += n;
      continue;
    }
    if (nl == std::string::npos) break;
    line(pending.substr(start, nl + 1 - start));
    start = nl + 1;
  }
  pending.erase(0, start);
}

}  // namespace

TerminalManager::TerminalManager() = default;

TerminalManager::~TerminalManager() = default;

void TerminalManager::register_event_callback(std::function<void(const TerminalEvent&)> callback) {
  callbacks_.push_back(std::move(callback));
}

asio::awaitable<TerminalPtr> TerminalManager::create_terminal(
    std::string command, std::string sequence_id, std::string working_dir,
    std::optional<std::string> name, std::optional<halvo::process::Environment> env) {
  auto ex = co_await asio::this_coro::executor;
  // Ids run T001, T002 and so on, and simply grow wider after T999. The number is used up even
  // when the start fails.
  ++counter_;
  char id[32];
  std::snprintf(id, sizeof id, "T%03llu", counter_);
  if (working_dir.empty()) {
    const fs::path ws = config::settings().WORKSPACE_DIR;
    std::error_code ec;
    fs::create_directories(ws, ec);
    working_dir = ws.string();
  }
  auto t = std::make_shared<VirtualTerminal>(id, std::move(name), std::move(sequence_id),
                                             std::move(command), std::move(working_dir));
  // Reads the terminal's own fields, since the parameters have been moved from.
  t->log_path_ = config::settings().TERMINAL_LOGS_DIR / log_file_name(t->id, t->created_at, t->command);
  t->env_ = std::move(env);
  t->proc_ = std::make_unique<VirtualTerminal::Process>(ex);
  terminals_.push_back(t);
  if (hub_) hub_->register_terminal_channel(t->id, t->command);
  spdlog::info("📟 Creating terminal {} for sequence {}", t->id, t->sequence_id);
  spdlog::info("   Command: {}", net::log_safe(t->command));

  try {
    halvo::process::Spec spec;
    spec.argv = {"/bin/sh", "-c", t->command};
    spec.env = t->env_ ? *t->env_ : config::child_environment();
    spec.cwd = t->working_dir;
    spec.in = halvo::process::Stream::pipe();
    spec.out = halvo::process::Stream::pipe();
    spec.err = halvo::process::Stream::same_as_stdout();
    // Makes the shell's pid the id of its group as well, so that one signal reaches the processes
    // it started.
    spec.own_process_group = true;
    auto child = halvo::process::spawn(spec);
    // A pidfd becomes readable when its process exits, which lets reap wait without blocking the
    // loop.
    t->proc_->exit.assign(halvo::process::pidfd_or_stop(child.pid).release());
    t->proc_->out.assign(child.out.release());
    ::fcntl(child.in.get(), F_SETFL, ::fcntl(child.in.get(), F_GETFL) | O_NONBLOCK);
    // Handed over after O_NONBLOCK is set, so a full pipe cannot block the loop thread in a write.
    t->proc_->in.assign(child.in.release());
    // Set last: if an earlier step throws, pid stays empty and end_if_done does not wait for a
    // reaper that never started.
    t->pid = child.pid;
  } catch (const std::exception& e) {
    t->status = "error";
    t->end_if_done();
    spdlog::error("📟 Terminal {} failed to start: {}", t->id, e.what());
    throw;
  }
  t->status = "running";
  t->proc_->monitoring = true;
  // Both tasks hold their own shared pointer, so the terminal stays alive even after shutdown has
  // cleared the list.
  net::spawn("terminal monitor " + t->id, monitor(t));
  net::spawn("terminal reaper " + t->id, reap(t));
  spdlog::info("📟 Terminal {} started (PID: {})", t->id, *t->pid);
  co_return t;
}

asio::awaitable<void> TerminalManager::reap(TerminalPtr t) {
  co_await t->proc_->exit.wait_readable();
  int st = 0;
  // The pidfd has reported the exit, so this returns without a real wait; the loop only repeats a
  // call interrupted by a signal.
  while (::waitpid(*t->pid, &st, 0) < 0 && errno == EINTR) {
  }
  // No suspension lies between waitpid and this line, so no other task on the loop can take a
  // freed pid for an unreaped one.
  t->proc_->reaped = true;
  t->proc_->exit.close();
  t->exit_code = status_code(st);
  t->end_if_done();
}

// A callback must not register another one, because the vector is being walked and could
// reallocate.
void TerminalManager::notify(const VirtualTerminal& t, const TerminalEvent& e) {
  for (const auto& cb : callbacks_) {
    try {
      cb(e);
    } catch (const std::exception& err) {
      spdlog::error("Event callback error: {}", err.what());
    }
  }
  if (!hub_) return;
  // The channel gets the current address list before the event is pushed, so whoever handles the
  // event finds them in step.
  if (auto* ch = dynamic_cast<senses::TerminalChannel*>(hub_->get_channel("terminal_" + t.id)))
    ch->detected_urls = t.detected_urls;
  senses::SensoryEvent ev;
  ev.channel_type = senses::ChannelType::terminal;
  ev.channel_id = "terminal_" + t.id;
  ev.event_type = e.event_type;
  ev.priority = e.priority;
  ev.content = e.message;
  ev.metadata = {{"raw_line", e.raw_line}};
  ev.timestamp = e.timestamp;
  // A terminal that shutdown has already forgotten sends its late events without a sequence id.
  if (get_terminal(t.id) && !t.sequence_id.empty()) ev.sequence_id = t.sequence_id;
  hub_->push_event(std::move(ev));
}

void TerminalManager::connect_sensory_hub(senses::SensoryHub& hub) {
  // Only the address is kept, so the hub has to outlive its use here. Terminals created earlier
  // get no channel.
  hub_ = &hub;
  spdlog::info("📟 TerminalManager connected to SensoryHub");
}

void TerminalManager::handle_line(VirtualTerminal& t, const std::string& raw) {
  // Buffer, followers and events get repaired text, while monitor writes the raw bytes to the log.
  std::string line = halvo::text::repair_utf8(raw);
  // The line is stored before any event is raised, so a callback already finds it in the buffer.
  t.add_output(line);
  if (auto m = find_event_marker(line)) {
    TerminalEvent e{t.id, std::move(m->type), std::move(m->priority), std::move(m->message),
                    net::system_now(), line};
    t.add_event(e);
    notify(t, e);
  }
  for (auto& url : find_urls(line)) {
    if (std::find(t.detected_urls.begin(), t.detected_urls.end(), url) != t.detected_urls.end()) continue;
    // Recorded before notify, which copies the list to the hub's channel. A server that prints its
    // address again raises no second event.
    t.detected_urls.push_back(url);
    if (const auto port = local_port(url);
        port && std::find(t.detected_ports.begin(), t.detected_ports.end(), *port) == t.detected_ports.end()) {
      t.detected_ports.push_back(*port);
    }
    TerminalEvent e{t.id, "url_detected", "high", "URL detected: " + url, net::system_now(), line};
    t.add_event(e);
    notify(t, e);
  }
  // Ports named in plain text are recorded without an event, and one already known from an address
  // is not added twice.
  for (const auto port : find_port_mentions(line)) {
    if (std::find(t.detected_ports.begin(), t.detected_ports.end(), port) == t.detected_ports.end()) {
      t.detected_ports.push_back(port);
    }
  }
}

// The output ends when the last process holding the pipe closes it, which may be long after the
// shell exits, or before it if the shell redirected its output. That is why reading and reaping
// are separate tasks.
asio::awaitable<void> TerminalManager::monitor(TerminalPtr t) {
  FILE* log = open_log(t->log_path_);
  if (!log) spdlog::warn("📟 Terminal {}: cannot open log file {}", t->id, t->log_path_.string());
  std::string pending;
  std::string error;
  bool cancelled = false;
  char buf[16384];
  const auto line = [&](const std::string& l) {
    handle_line(*t, l);
    if (log) std::fwrite(l.data(), 1, l.size(), log);
  };
  try {
    while (true) {
      auto [ec, n] = co_await t->proc_->out.read_some(buf, sizeof buf);
      // Appended before the error is looked at, so bytes delivered together with the end of the
      // stream are not lost.
      pending.append(buf, n);
      take_lines(pending, line);
      // What was read is in the log file before the next wait, for whoever reads it meanwhile.
      if (log) std::fflush(log);
      // This is how a stop arrives: stop_terminal cancels the pending read.
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        cancelled = true;
        break;
      }
      if (ec) {
        if (ec != asio::error::eof) error = ec.message();
        break;
      }
    }
    // A last line without a newline is still handled at the normal end, but dropped after a
    // cancel.
    if (!pending.empty() && !cancelled) line(pending);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (log) std::fclose(log);
  t->proc_->out.close();
  // From here send_input returns false, and a shell that still reads its input sees the end of it.
  t->proc_->in.close();
  t->proc_->monitoring = false;
  t->status = "stopped";
  // Keeps the time that stop_terminal may have set already.
  if (!t->stopped_at) t->stopped_at = net::system_now();
  if (cancelled) spdlog::info("📟 Terminal {} monitoring cancelled", t->id);
  if (!error.empty()) spdlog::error("📟 Terminal {} monitoring error: {}", t->id, error);
  // The shell may not be reaped yet, in which case the log says None.
  spdlog::info("📟 Terminal {} stopped (exit code: {})", t->id,
               t->exit_code ? std::to_string(*t->exit_code) : std::string("None"));
  t->end_if_done();
}

TerminalPtr TerminalManager::get_terminal(std::string_view id) const {
  for (const auto& t : terminals_) {
    if (t->id == id) return t;
  }
  return nullptr;
}

TerminalPtr TerminalManager::get_terminal_by_name(std::string_view name) const {
  for (const auto& t : terminals_) {
    if (t->name && *t->name == name) return t;
  }
  return nullptr;
}

std::vector<TerminalPtr> TerminalManager::get_terminals_for_sequence(std::string_view sequence_id) const {
  std::vector<TerminalPtr> out;
  for (const auto& t : terminals_) {
    if (t->sequence_id == sequence_id) out.push_back(t);
  }
  return out;
}

std::vector<TerminalPtr> TerminalManager::get_running_terminals() const {
  std::vector<TerminalPtr> out;
  for (const auto& t : terminals_) {
    if (t->status == "running") out.push_back(t);
  }
  return out;
}

asio::awaitable<bool> TerminalManager::stop_terminal(std::string_view id, bool force) {
  // The shared pointer keeps the terminal alive across the waits below, even if the manager
  // forgets it meanwhile.
  const TerminalPtr t = get_terminal(id);
  if (!t || t->status != "running" || !t->pid) co_return false;
  const int pid = *t->pid;
  try {
    // The shell's pid names its group while the shell is unreaped or the group has members.
    signal_group(pid, force ? SIGKILL : SIGTERM, t->proc_->reaped);
    // SIGKILL cannot be caught, so a forced stop has no grace period.
    if (!force) {
      const auto end = std::chrono::steady_clock::now() + kStopGrace;
      while (group_alive(pid) && std::chrono::steady_clock::now() < end) {
        // Checks about every 20 ms for up to 500 ms. The pause also lets reap run, without which
        // the dead shell would keep its group looking alive for the whole grace period.
        co_await net::sleep_for(std::chrono::milliseconds(20));
      }
      // Looks at reaped again because it may have changed during the wait.
      if (group_alive(pid)) signal_group(pid, SIGKILL, t->proc_->reaped);
    }
  } catch (const std::exception& e) {
    spdlog::error("📟 Error stopping terminal {}: {}", t->id, e.what());
    co_return false;
  }
  t->status = "stopped";
  t->stopped_at = net::system_now();
  // A process that left the group can still hold the pipe open, and monitor would then go on
  // reading; the cancel ends it regardless.
  if (t->proc_->monitoring) t->proc_->out.cancel();
  spdlog::info("📟 Terminal {} stopped", t->id);
  // Often too early after a forced stop, since the shell is not reaped yet; reap then completes
  // the end.
  t->end_if_done();
  co_return true;
}

asio::awaitable<bool> TerminalManager::send_input(std::string_view id, std::string text) {
  const TerminalPtr t = get_terminal(id);
  // The input is closed once monitor has finished, so this also covers stopped terminals and those
  // that failed to start.
  if (!t || !t->proc_ || !t->proc_->in.is_open()) co_return false;
  if (const auto ec = co_await t->proc_->in.write_all(text)) {
    spdlog::error("📟 Error sending to terminal {}: {}", t->id, ec.message());
    co_return false;
  }
  co_return true;
}

asio::awaitable<TerminalPtr> TerminalManager::restart_terminal(std::string_view id) {
  const TerminalPtr old = get_terminal(id);
  if (!old) co_return nullptr;
  // The result is not checked: the new terminal starts even when the stop fails. The old one stays
  // in the list under its own id.
  if (old->status == "running") co_await stop_terminal(old->id, false);
  co_return co_await create_terminal(old->command, old->sequence_id, old->working_dir, old->name,
                                     old->env_);
}

std::optional<std::string> TerminalManager::get_terminal_output(std::string_view id,
                                                                std::size_t lines) const {
  const TerminalPtr t = get_terminal(id);
  if (!t) return std::nullopt;
  return t->get_recent_output(lines);
}

std::vector<TerminalEvent> TerminalManager::get_terminal_events(
    std::string_view id, std::optional<std::string_view> priority) const {
  const TerminalPtr t = get_terminal(id);
  if (!t) return {};
  std::vector<TerminalEvent> out;
  for (const auto& e : t->events) {
    // Priorities are compared exactly, including case, and only the events still held are
    // searched.
    if (!priority || e.priority == *priority) out.push_back(e);
  }
  return out;
}

asio::awaitable<void> TerminalManager::shutdown() {
  const auto running = get_running_terminals();
  if (!running.empty()) spdlog::info("📟 Shutting down {} running terminal(s)", running.size());
  const auto all = terminals_;  // a stop lets other tasks run
  for (const auto& t : all) {
    // Read afresh for each terminal, because its output may have ended while an earlier one was
    // being stopped.
    if (t->status == "running") {
      co_await stop_terminal(t->id, true);
    } else if (t->pid && t->proc_ && !t->proc_->reaped) {
      // Its output has ended but its shell still runs: nothing it started outlives us.
      ::kill(-*t->pid, SIGKILL);
    }
  }
  // Comes last because stop_terminal looks its terminal up by id in this list.
  terminals_.clear();
}

TerminalManager& get_terminal_manager() {
  // The hub is connected inside the initializer, which C++ runs once, so no caller gets a manager
  // that is not linked yet.
  static TerminalManager& m = []() -> TerminalManager& {
    static TerminalManager made;
    made.connect_sensory_hub(senses::get_sensory_hub());
    return made;
  }();
  return m;
}

}  // namespace vexo::terminals
