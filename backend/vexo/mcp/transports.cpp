/*
 * Carries MCP messages over a child process's pipes or over HTTP behind one interface of read,
 * write, close and shutdown. The stdio transport cuts the child's output into lines and owns its
 * process group. Both HTTP transports send each message as a background POST and read from a
 * shared inbox, so a failed POST comes back as an error message from read, not from write.
 * Streamable HTTP takes its messages from the POST answers; SSE also keeps an event stream open
 * and must learn its POST address from it before anything can be written.
 */
#include "vexo/mcp/transports.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <stdexcept>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <spdlog/spdlog.h>

#include "net/client.h"
#include "net/fd.h"
#include "net/notice.h"
#include "net/runtime.h"
#include "net/task.h"
#include "process/spawn.h"
#include "text/text.h"

namespace vexo::mcp {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Messages that arrived, waiting for the reader.
struct Inbox {
  explicit Inbox(const asio::any_io_executor& ex) : notice(ex) {}
  std::deque<std::string> messages;
  net::Notice notice;
  bool ended = false;

  // The message is queued before the notice fires, so a woken reader finds it.
  void push(std::string m) {
    messages.push_back(std::move(m));
    notice.fire();
  }
  void end() {
    ended = true;
    notice.fire();
  }
  // Returns nothing only when the queue is empty and ended is set, so messages that arrived before
  // the end are still delivered. The condition is tested again after each wake, because the notice
  // says only that something changed.
  asio::awaitable<std::optional<std::string>> pop() {
    while (messages.empty() && !ended) co_await notice.wait();
    if (messages.empty()) co_return std::nullopt;
    std::string m = std::move(messages.front());
    messages.pop_front();
    co_return m;
  }
};

// ---- stdio ----

class StdioLines : public McpTransport {
 public:
  // Takes the three pipe ends out of the child object, which from then on no longer owns them. The
  // names are the child's: out_ is read from here and in_ is written to.
  StdioLines(const asio::any_io_executor& ex, std::string name, halvo::process::Child child)
      : name_(std::move(name)), pid_(child.pid), out_(ex), in_(ex), write_free_(ex) {
    out_.assign(child.out.release());
    in_.assign(child.in.release());
    // A pidfd becomes readable when the process exits, which lets shutdown() wait on the event
    // loop instead of blocking in waitpid. If the call fails the value is -1 and the waits are
    // skipped.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    const int err = child.err.release();
    // The coroutine is static and takes the name by value, so it does not depend on this object's
    // fields while it runs.
    stderr_ = net::Task::start("MCP stderr " + name_, read_stderr(name_, err), net::FailureLog::Quiet);
  }

  // Covers a transport dropped without a finished shutdown(). The negative pid signals the whole
  // group, so helpers started by the server go too.
  ~StdioLines() override {
    stderr_.cancel();
    if (!reaped_ && pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, WNOHANG);
    }
    if (pidfd_ >= 0) ::close(pidfd_);
  }

  // Returns the next line that looks like JSON, trimmed. Blank lines and stray output, such as a
  // banner printed at start, are passed over. Nothing is returned once the pipe ends or a line is
  // too long; a last line without its line end is not delivered.
  asio::awaitable<std::optional<std::string>> read() override {
    for (;;) {
      const auto nl = buf_.find('\n', scanned_);
      if (nl == std::string::npos) {
        // Remembers how far the search got, so a long line arriving in many chunks is not searched
        // from its start each time. With 65536 bytes buffered and no line end, the next search
        // begins at 65536.
        scanned_ = buf_.size();
        // Limits the memory a line without an end can take.
        if (buf_.size() > kMaxLineBytes) {
          spdlog::warn("MCP [{}] message over {} bytes: connection closed", name_, kMaxLineBytes);
          co_return std::nullopt;
        }
        if (!co_await fill()) co_return std::nullopt;
        continue;
      }
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      scanned_ = 0;
      // The check above sees only unfinished lines; this one catches a line whose end came in the
      // same chunk that took it over the limit.
      if (line.size() > kMaxLineBytes) {
        spdlog::warn("MCP [{}] message over {} bytes: connection closed", name_, kMaxLineBytes);
        co_return std::nullopt;
      }
      const auto body = halvo::text::trim(line);
      if (body.empty()) continue;
      if (body.front() != '{' && body.front() != '[') {
        spdlog::debug("MCP [{}] skipped a line that is not JSON", name_);
        continue;
      }
      co_return std::string(body);
    }
  }

  // One message goes out at a time. A large body can suspend partway through, and a second writer
  // would then put its bytes in the middle of the first message. The line end added here is what
  // separates messages, so the body must not contain a raw one.
  asio::awaitable<bool> write(std::string body) override {
    if (!in_.is_open()) co_return false;
    body += '\n';
    while (writing_) co_await write_free_.wait();
    writing_ = true;
    const auto ec = co_await in_.write_all(body);
    writing_ = false;
    write_free_.fire();
    co_return !ec;
  }

  // Ends reading but leaves the process alone; shutdown() deals with that. Complete lines already
  // in the buffer can still be read, because read() looks there before it asks for more.
  void close() override {
    closed_ = true;
    out_.cancel();
  }

  int pid() const override { return pid_; }

  // Input closed, a moment to exit, SIGTERM to the group, a moment more, SIGKILL.
  asio::awaitable<void> shutdown() override {
    // End of input is how a stdio server learns that it should leave, so this comes before any
    // signal.
    in_.close();
    out_.close();
    if (reaped_ || pid_ <= 0) co_return;
    // The child may have exited already; collecting it here saves the waits that follow.
    reap();
    if (!reaped_ && pidfd_ >= 0) co_await net::readable_before(pidfd_, std::chrono::steady_clock::now() + kExitGrace);
    reap();
    if (!reaped_) {
      ::kill(-pid_, SIGTERM);
      if (pidfd_ >= 0) co_await net::readable_before(pidfd_, std::chrono::steady_clock::now() + kTermGrace);
      reap();
    }
    ::kill(-pid_, SIGKILL);  // the server, or what it left in its group
    // Still to be collected: after SIGKILL the exit is awaited briefly so that the child does not
    // remain a zombie.
    if (!reaped_) {
      if (pidfd_ >= 0) co_await net::readable_before(pidfd_, std::chrono::steady_clock::now() + kTermGrace);
      reap();
    }
    stderr_.cancel();
  }

 private:
  // Does not block: waitpid gives 0 while the child runs and its pid once it has exited. After
  // that the flag keeps it from being called again for a pid that is no longer ours.
  void reap() {
    if (!reaped_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
  }

  asio::awaitable<bool> fill() {
    if (closed_ || !out_.is_open()) co_return false;
    auto r = co_await out_.read_some(chunk_.get(), kChunkBytes);
    buf_.append(chunk_.get(), r.n);
    // Bytes that came together with an error still count; the error then shows at the next read.
    co_return r.n > 0 || !r.ec;
  }

  // The server's standard error, line by line into the debug log, so that it never fills.
  static asio::awaitable<void> read_stderr(std::string name, int fd) {
    net::AsyncFd err(co_await asio::this_coro::executor, fd);
    std::string pending;
    char chunk[8192];
    for (;;) {
      auto r = co_await err.read_some(chunk, sizeof chunk);
      pending.append(chunk, r.n);
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        spdlog::debug("MCP [{}] stderr: {}", name, halvo::text::trim_end(std::string_view(pending).substr(0, nl)));
        pending.erase(0, nl + 1);
      }
      // Drops an unfinished line beyond 64 KiB, so that output without line ends cannot grow the
      // buffer without limit.
      if (pending.size() > 65536) pending.clear();
      if (r.n == 0 || r.ec) break;
    }
    if (!pending.empty()) spdlog::debug("MCP [{}] stderr: {}", name, pending);
  }

  std::string name_;
  int pid_;
  int pidfd_ = -1;
  bool reaped_ = false;
  net::AsyncFd out_;
  net::AsyncFd in_;
  net::Notice write_free_;
  bool writing_ = false;
  bool closed_ = false;
  std::string buf_;
  std::size_t scanned_ = 0;
  // Read into, kept for the connection: a buffer in the reading coroutine's frame would be a
  // 64 KiB allocation for every message.
  static constexpr std::size_t kChunkBytes = 65536;
  std::unique_ptr<char[]> chunk_ = std::make_unique<char[]>(kChunkBytes);
  net::Task stderr_;
};

// ---- HTTP ----

net::Headers request_headers(const TextMap& headers) {
  // Starts each request from the configured headers; callers set their own afterwards.
  net::Headers h;
  for (const auto& [k, v] : headers) h.set(k, v);
  return h;
}

// The id of a request among the messages we send, for answering it ourselves when its POST
// fails.
std::optional<json::value> request_id(std::string_view body) {
  json::error_code ec;
  const json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.as_object();
  // An id without a method is our answer to a request from the server. Nobody waits for a reply to
  // it, so none is made up; the same holds for notifications, which have no id.
  if (!o.contains("method")) return std::nullopt;
  if (const auto* id = o.if_contains("id"); id && !id->is_null()) return *id;
  return std::nullopt;
}

// Builds a JSON-RPC error under the request's own id, so the caller waiting for that id is
// released as if the server had refused.
std::string failure_answer(const json::value& id, const std::string& message) {
  json::object err{{"code", jsonrpc::kInternalError}, {"message", message}};
  json::object msg{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(err)}};
  return json::serialize(msg);
}

// What both HTTP transports share with their background tasks.
struct HttpState {
  // Held through a shared_ptr by the transport and by each running task, so a task that is still
  // unwinding does not touch freed state. Nothing in it is locked: the transport and its tasks
  // have to run on the same loop thread.
  explicit HttpState(const asio::any_io_executor& ex) : inbox(ex), ready(ex) {}
  std::string name;
  std::string url;  // where messages are POSTed (the SSE endpoint once known)
  TextMap headers;
  std::chrono::milliseconds wait{30'000};
  Inbox inbox;
  net::Notice ready;  // the SSE endpoint arrived, or the stream ended
  std::string endpoint_error;
  std::string session_id;
  std::string protocol_version;
  bool closed = false;
};

void push_messages(HttpState& s, std::string_view text) {
  const auto body = halvo::text::trim(text);
  if (body.empty()) return;
  // A JSON-RPC batch is split so that each read() gives one message: [{a},{b}] becomes two entries
  // and an empty array none. An array that does not parse is passed on whole, leaving the error to
  // the reader.
  if (body.front() == '[') {
    json::error_code ec;
    const json::value v = json::parse(body, ec);
    if (!ec && v.is_array()) {
      for (const auto& m : v.as_array()) s.inbox.push(json::serialize(m));
      return;
    }
  }
  s.inbox.push(std::string(body));
}

// Posts in the background, so that the request's own time-out runs from the moment it is
// handed over. A POST that fails answers its request with the failure.
class HttpPoster {
 public:
  void post(std::shared_ptr<HttpState> s, std::string body, bool streamable) {
    // Finished tasks are removed at each new post, so the list holds little more than the requests
    // still under way.
    for (auto it = tasks_.begin(); it != tasks_.end();) it = it->running() ? std::next(it) : tasks_.erase(it);
    std::string name = "MCP post " + s->name;
    tasks_.push_back(net::Task::start(std::move(name), run(std::move(s), std::move(body), streamable),
                                      net::FailureLog::Quiet));
  }
  void cancel_all() {
    for (auto& t : tasks_) t.cancel();
    tasks_.clear();
  }

 private:
  static asio::awaitable<void> run(std::shared_ptr<HttpState> s, std::string body, bool streamable) {
    // Taken before the body is moved into the request, since the id is needed if the POST fails.
    const auto id = request_id(body);
    net::ClientRequest req;
    req.method = "POST";
    req.url = s->url;
    req.headers = request_headers(s->headers);
    req.headers.set("Content-Type", "application/json");
    if (streamable) {
      req.headers.set("Accept", "application/json, text/event-stream");
      if (!s->session_id.empty()) req.headers.set("Mcp-Session-Id", s->session_id);
      if (!s->protocol_version.empty()) req.headers.set("MCP-Protocol-Version", s->protocol_version);
    }
    req.body = std::move(body);
    // Five seconds beyond the configured wait: the default of 30 s gives 35 s.
    req.timeout = s->wait + std::chrono::seconds(5);
    std::string failure;
    try {
      // The answer's kind shows in its first byte: JSON, or an event stream.
      enum class Kind { Unknown, Json, Events } kind = Kind::Unknown;
      std::string json_body;
      net::SseParser parser;
      auto res = co_await net::http_client().fetch_stream(
          std::move(req),
          [&](std::string_view piece) -> net::awaitable<bool> {
            if (s->closed) co_return false;
            if (kind == Kind::Unknown) {
              // Blank pieces are kept in json_body until the first visible byte decides the kind.
              // If that byte is not a brace or bracket, the kept blanks and the current piece are
              // fed to the event parser together, so it sees the stream from its beginning.
              const auto head = halvo::text::trim(piece);
              if (head.empty()) {
                json_body.append(piece);
                co_return true;
              }
              kind = (head.front() == '{' || head.front() == '[') ? Kind::Json : Kind::Events;
              if (kind == Kind::Events) {
                piece = std::string_view(json_body.append(piece));
              }
            }
            if (kind == Kind::Json) {
              json_body.append(piece);
              // Returning false stops the transfer; 64u << 20 is 64 MiB.
              if (json_body.size() > (64u << 20)) co_return false;
            } else {
              // Events are queued as they arrive, without waiting for the end of the answer.
              // Events of other types are ignored.
              for (auto& e : parser.feed(piece)) {
                if (e.event.empty() || e.event == "message") push_messages(*s, e.data);
              }
            }
            co_return true;
          },
          req.timeout);
      if (streamable) {
        // Kept for the requests that follow: later POSTs and the closing DELETE send it back.
        if (auto sid = res.headers.get("Mcp-Session-Id"); sid && !sid->empty()) s->session_id = *sid;
      }
      if (!res.ok()) {
        failure = "HTTP " + std::to_string(res.status);
      } else if (kind == Kind::Json) {
        push_messages(*s, json_body);
      }
    } catch (const boost::system::system_error& e) {
      // Cancellation is not a failure of the request. Passing it on ends the task without queuing
      // an answer for a caller that is being shut down.
      if (e.code() == asio::error::operation_aborted) throw;
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Only a request gets an answer. A failed notification leaves nothing in the inbox.
    if (!failure.empty() && id && !s->closed) s->inbox.push(failure_answer(*id, failure));
  }

  std::vector<net::Task> tasks_;
};

// Each write becomes one POST, and whatever its answer contains, JSON or events, ends up in the
// inbox that read() empties. A true result from write() means only that the POST was started.
class StreamableHttp : public McpTransport {
 public:
  explicit StreamableHttp(std::shared_ptr<HttpState> s) : s_(std::move(s)) {}
  ~StreamableHttp() override { poster_.cancel_all(); }

  asio::awaitable<std::optional<std::string>> read() override { co_return co_await s_->inbox.pop(); }
  asio::awaitable<bool> write(std::string body) override {
    if (s_->closed) co_return false;
    poster_.post(s_, std::move(body), true);
    co_return true;
  }
  // Readers are released once the queue is empty; the session stays open until shutdown().
  void close() override { s_->inbox.end(); }
  // Until this is called the requests carry no MCP-Protocol-Version header, as the version is
  // known only after the handshake.
  void initialized(const std::string& version) override { s_->protocol_version = version; }

  // The session ends with a DELETE (a server that does not allow it answers 405).
  asio::awaitable<void> shutdown() override {
    // Set before the tasks are cancelled, so a POST still finishing adds neither messages nor a
    // failure answer.
    s_->closed = true;
    s_->inbox.end();
    poster_.cancel_all();
    // A server that never gave a session id has no session to end.
    if (s_->session_id.empty()) co_return;
    net::ClientRequest req;
    req.method = "DELETE";
    req.url = s_->url;
    req.headers = request_headers(s_->headers);
    req.headers.set("Mcp-Session-Id", s_->session_id);
    if (!s_->protocol_version.empty()) req.headers.set("MCP-Protocol-Version", s_->protocol_version);
    // Closing waits five seconds at most, or less if the configured wait is shorter.
    req.timeout = std::min<std::chrono::milliseconds>(s_->wait, std::chrono::seconds(5));
    try {
      co_await net::http_client().fetch(std::move(req));
    } catch (const std::exception& e) {
      spdlog::debug("MCP [{}] session end: {}", s_->name, e.what());
    }
  }

 private:
  std::shared_ptr<HttpState> s_;
  HttpPoster poster_;
};

// Uses two channels: a long-lived event stream brings messages in, and POSTs carry them out. The
// state's url is empty until the stream names the endpoint, and write() refuses until then.
class SseTransport : public McpTransport {
 public:
  explicit SseTransport(std::shared_ptr<HttpState> s) : s_(std::move(s)) {}
  ~SseTransport() override {
    poster_.cancel_all();
    stream_.cancel();
  }

  // To be called before anything is written. The stream's address goes to the listener and not
  // into the state, whose url is reserved for the endpoint.
  void open(std::string url) {
    stream_ = net::Task::start("MCP events " + s_->name, listen(s_, std::move(url)), net::FailureLog::Quiet);
  }

  asio::awaitable<std::optional<std::string>> read() override { co_return co_await s_->inbox.pop(); }
  asio::awaitable<bool> write(std::string body) override {
    if (s_->closed || s_->url.empty()) co_return false;
    poster_.post(s_, std::move(body), false);
    co_return true;
  }
  void close() override { s_->inbox.end(); }
  asio::awaitable<void> shutdown() override {
    s_->closed = true;
    s_->inbox.end();
    poster_.cancel_all();
    stream_.cancel();
    co_return;
  }

 private:
  // Runs for as long as the stream does. The first endpoint event sets the POST address, and
  // message events go to the inbox. When the stream ends or fails, it wakes both possible waiters:
  // the reader, through the inbox, and open_sse(), through ready.
  static asio::awaitable<void> listen(std::shared_ptr<HttpState> s, std::string url) {
    std::string failure;
    try {
      net::ClientRequest req;
      req.url = url;
      req.headers = request_headers(s->headers);
      req.headers.set("Accept", "text/event-stream");
      req.timeout = s->wait;
      net::SseParser parser;
      auto res = co_await net::http_client().fetch_stream(
          std::move(req),
          [&](std::string_view piece) -> net::awaitable<bool> {
            if (s->closed) co_return false;
            for (auto& e : parser.feed(piece)) {
              if (e.event == "endpoint") {
                // Only the first endpoint counts; a later one cannot move the POSTs elsewhere.
                if (!s->url.empty()) continue;
                const std::string target = resolve_url(url, halvo::text::trimmed(e.data));
                if (url_origin(target).empty() || url_origin(target) != url_origin(url)) {
                  s->endpoint_error = "endpoint origin does not match the server's";
                  s->ready.fire();
                  co_return false;
                }
                s->url = target;
                s->ready.fire();
              } else if (e.event.empty() || e.event == "message") {
                push_messages(*s, e.data);
              }
            }
            co_return true;
          },
          std::chrono::hours(24));
      failure = res.ok() ? "event stream ended" : "HTTP " + std::to_string(res.status);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      failure = e.what();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Does not replace the more exact origin error, and sets nothing when the endpoint was already
    // known: the stream then simply ends.
    if (s->endpoint_error.empty() && s->url.empty()) s->endpoint_error = failure;
    s->inbox.end();
    s->ready.fire();
  }

  std::shared_ptr<HttpState> s_;
  HttpPoster poster_;
  net::Task stream_;
};

std::shared_ptr<HttpState> http_state(const asio::any_io_executor& ex, const std::string& name, std::string url,
                                      TextMap headers, std::chrono::milliseconds wait) {
  auto s = std::make_shared<HttpState>(ex);
  s->name = name;
  s->url = std::move(url);
  s->headers = std::move(headers);
  s->wait = wait;
  return s;
}

}  // namespace

std::unique_ptr<McpTransport> start_stdio(const std::string& name, std::vector<std::string> argv,
                                          std::vector<std::string> environment) {
  halvo::process::Spec spec;
  spec.argv = std::move(argv);
  spec.env = halvo::process::Environment(std::move(environment));
  spec.in = halvo::process::Stream::pipe();
  spec.out = halvo::process::Stream::pipe();
  spec.err = halvo::process::Stream::pipe();
  // The transport signals the negative pid, which reaches the server only if it leads a group of
  // its own.
  spec.own_process_group = true;
  auto child = halvo::process::spawn(spec);
  return std::make_unique<StdioLines>(net::io().get_executor(), name, std::move(child));
}

// Returns a transport that can already be written to: it waits until the listener has stored the
// endpoint or an error. Throws std::runtime_error with the reason when no endpoint comes, after
// shutting the transport down.
asio::awaitable<std::unique_ptr<McpTransport>> open_sse(const std::string& name, std::string url, TextMap headers,
                                                        std::chrono::milliseconds wait) {
  using namespace asio::experimental::awaitable_operators;
  auto s = http_state(co_await asio::this_coro::executor, name, "", std::move(headers), wait);
  auto t = std::make_unique<SseTransport>(s);
  t->open(std::move(url));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // The state decides, not the wake-up: ready also fires when the stream ends, so both fields are
  // looked at again each time round.
  while (s->url.empty() && s->endpoint_error.empty()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      s->endpoint_error = "no endpoint event in time";
      break;
    }
    // Whichever finishes first cancels the other, so the wait lasts no longer than the time left
    // to the deadline.
    co_await (s->ready.wait() || net::sleep_for(deadline - now));
  }
  if (s->url.empty()) {
    const std::string why = s->endpoint_error;
    co_await t->shutdown();
    throw std::runtime_error(why);
  }
  co_return t;
}

std::unique_ptr<McpTransport> open_streamable_http(const std::string& name, std::string url, TextMap headers,
                                                   std::chrono::milliseconds wait) {
  return std::make_unique<StreamableHttp>(
      http_state(net::io().get_executor(), name, std::move(url), std::move(headers), wait));
}

std::string url_origin(const std::string& url) {
  const std::string low = halvo::text::ascii_lower(url);
  std::string scheme;
  if (low.starts_with("http://")) {
    scheme = "http";
  } else if (low.starts_with("https://")) {
    scheme = "https";
  } else {
    return {};
  }
  std::string_view rest = std::string_view(low).substr(scheme.size() + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // User and password come before the last @ and are not part of the origin.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string host(rest);
  std::string port = scheme == "http" ? "80" : "443";
  const auto close = host.rfind(']');
  const auto colon = host.rfind(':');
  // In an IPv6 address the colons inside the brackets are not a port separator. [::1]:8080 splits
  // at the last colon, while [::1] alone keeps the default port.
  if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
    if (colon + 1 < host.size()) port = host.substr(colon + 1);
    host.erase(colon);
  }
  if (host.empty()) return {};
  return scheme + "://" + host + ":" + port;
}

std::string resolve_url(const std::string& base, const std::string& ref) {
  const std::string low = halvo::text::ascii_lower(ref);
  if (low.starts_with("http://") || low.starts_with("https://")) return ref;
  const auto scheme_end = base.find("://");
  if (scheme_end == std::string::npos) return ref;
  if (ref.starts_with("//")) return base.substr(0, scheme_end + 1) + ref;
  const auto path_start = base.find_first_of("/?#", scheme_end + 3);
  const std::string origin = base.substr(0, path_start);
  if (ref.starts_with('/')) return origin + ref;
  std::string path = path_start == std::string::npos ? "/" : base.substr(path_start);
  // The base's query goes first, because a slash inside it would otherwise be taken for the end of
  // the folder.
  path = path.substr(0, path.find_first_of("?#"));
  path = path.substr(0, path.rfind('/') + 1);
  return origin + path + ref;
}

}  // namespace vexo::mcp
