/*
 * Speaks the Language Server Protocol with one server process over its pipes. Requests and
 * notifications pass through a JSON-RPC peer, which reads and writes Content-Length frames through
 * the transport defined here, while the server's own requests get minimal answers. Sent texts and
 * received diagnostics draw numbers from one counter, and comparing these tells whether a file's
 * list belongs to its latest text. A client is started, then initialized, then told about files;
 * shutdown asks the server to exit and then stops the process with increasing force.
 */
#include "vexo/lsp/lsp_client.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <stdexcept>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/object.hpp>
#include <spdlog/spdlog.h>

#include "net/fd.h"
#include "net/notice.h"
#include "net/runtime.h"
#include "text/text.h"
#include "vexo/jsonrpc/jsonrpc.h"

namespace vexo::lsp {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

// Gives different spellings of one file, such as a relative path or one through a symbolic link,
// the same map key. weakly_canonical resolves the part that exists, so a file not yet written
// works too; if resolving fails, the absolute path is used. Each call goes to the file system.
std::string path_key(const fs::path& path) {
  std::error_code ec;
  const fs::path abs = fs::absolute(path, ec);
  const fs::path resolved = fs::weakly_canonical(ec ? path : abs, ec);
  return (ec ? abs : resolved).lexically_normal().string();
}

std::string document_uri(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // Works byte by byte, so a UTF-8 character becomes several escapes: é is C3 A9 and gives %C3%A9.
  // The unsigned type matters, as isalnum is undefined for negative values and a negative byte
  // would index outside kHex.
  for (const unsigned char c : path_key(path)) {
    if (std::isalnum(c) || std::string_view("_.-~/:@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string uri_path(std::string_view uri) {
  // A URI of another scheme is returned unchanged and so never matches the key of a file.
  if (!uri.starts_with("file://")) return std::string(uri);
  uri.remove_prefix(7);
  std::string out;
  for (std::size_t i = 0; i < uri.size(); ++i) {
    int v = 0;
    // An escape is decoded only if the number parsed takes up both characters after the percent
    // sign. In %2x parsing stops at the x, so the three characters stay as they are; %20 becomes a
    // space.
    if (uri[i] == '%' && i + 2 < uri.size() &&
        std::from_chars(uri.data() + i + 1, uri.data() + i + 3, v, 16).ptr == uri.data() + i + 3) {
      out += static_cast<char>(v);
      i += 2;
    } else {
      out += uri[i];
    }
  }
  return out;
}

namespace {

// Content-Length frames over the server's pipes.
class StdioFrames : public jsonrpc::Transport {
 public:
  StdioFrames(const asio::any_io_executor& ex, ServerProcess& p, std::string server_id)
      : out_(ex), in_(ex), write_free_(ex), server_id_(std::move(server_id)) {
    // The descriptors are released into this object, which owns them from here on. out_ is the
    // server's output and is read; in_ is its input and is written. Either may be missing.
    if (p.out) out_.assign(p.out.release());
    if (p.in) in_.assign(p.in.release());
  }

  // Returns one message body, or nothing at the end of the stream. A malformed length or an
  // oversized frame also ends the stream, since after it there is no telling where the next frame
  // begins; the reason goes to the debug log only.
  asio::awaitable<std::optional<std::string>> read() override {
    try {
      for (;;) {
        std::optional<std::size_t> length;
        for (;;) {
          auto line = co_await read_line();
          if (!line) co_return std::nullopt;
          if (line->empty()) break;
          // Other header lines are ignored. 15 is the length of "Content-Length:", so the rest is
          // the number with its spaces.
          if (line->starts_with("Content-Length:")) length = parse_length(line->substr(15));
        }
        if (!length || *length == 0) continue;  // a frame without a body: skipped
        // Checked before the body is collected, so a huge announced length cannot make the buffer
        // grow to match.
        if (*length > kMaxFrameBytes) throw std::runtime_error("frame of " + std::to_string(*length) + " bytes");
        while (buf_.size() < *length) {
          if (!co_await fill()) co_return std::nullopt;
        }
        // One read may bring several frames, so only this body is cut off; the bytes behind it
        // stay in buf_ for the next call.
        std::string body = buf_.substr(0, *length);
        buf_.erase(0, *length);
        co_return body;
      }
    } catch (const std::exception& e) {
      spdlog::debug("LSP [{}] reader error: {}", server_id_, e.what());
    }
    co_return std::nullopt;
  }

  asio::awaitable<bool> write(std::string body) override {
    if (!in_.is_open()) co_return true;  // nothing to write to: dropped
    // Bodies go out as ASCII: every other character as a \u escape.
    body = halvo::text::ascii_escaped(body);
    std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    // One frame at a time, whole.
    while (writing_) co_await write_free_.wait();
    // write_all can suspend in the middle of a frame, and without this flag another coroutine's
    // frame could land inside it. Waiters check the flag again after each wake, since another
    // writer may have taken the turn.
    writing_ = true;
    const auto ec = co_await in_.write_all(frame);
    // Cleared before the notice fires and whether or not the write succeeded, or the waiting
    // writers would never get their turn.
    writing_ = false;
    write_free_.fire();
    co_return !ec;
  }

  void close() override {
    // The cancel ends a read in progress, and closed_ keeps fill() from starting another. The
    // writing side is left as it is.
    out_.cancel();
    closed_ = true;
  }

 private:
  static std::size_t parse_length(std::string_view v) {
    v = halvo::text::trim(v);
    std::size_t n = 0;
    const auto r = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole value has to be a number: "12x", an empty value, a minus sign or an overflow all
    // throw, which makes read() end the stream.
    if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size()) {
      throw std::runtime_error("bad Content-Length: " + std::string(v));
    }
    return n;
  }

  // Appends what the pipe has to buf_ and returns false once nothing more will come. Bytes that
  // arrive together with an error are kept and count as progress.
  asio::awaitable<bool> fill() {
    if (closed_ || !out_.is_open()) co_return false;
    auto r = co_await out_.read_some(chunk_.get(), kChunkBytes);
    buf_.append(chunk_.get(), r.n);
    co_return r.n > 0 || !r.ec;
  }

  // A header line without its line end; nothing at the end of the stream.
  asio::awaitable<std::optional<std::string>> read_line() {
    for (;;) {
      const auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        // A line that ends in a bare newline is accepted as well as one with a carriage return.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        co_return line;
      }
      // Bounds the buffer when the server writes plain output without any newline instead of
      // frames.
      if (buf_.size() > 64 * 1024) throw std::runtime_error("header line too long");
      if (!co_await fill()) co_return std::nullopt;
    }
  }

  net::AsyncFd out_;
  net::AsyncFd in_;
  net::Notice write_free_;
  bool writing_ = false;
  bool closed_ = false;
  // Bytes read but not yet used. It carries partial headers and bodies, and the start of later
  // frames, from one read to the next.
  std::string buf_;
  // Read into, kept for the connection: a buffer in the reading coroutine's frame would be a
  // 64 KiB allocation for every read.
  static constexpr std::size_t kChunkBytes = 65536;
  std::unique_ptr<char[]> chunk_ = std::make_unique<char[]>(kChunkBytes);
  std::string server_id_;
};

// The server's requests: answered so that it goes on (a server left waiting for its
// configuration may never publish).
asio::awaitable<json::value> answer_server(std::string method, json::value params) {
  if (method == "workspace/configuration") {
    json::array out;
    if (params.is_object()) {
      if (const auto* items = params.as_object().if_contains("items"); items && items->is_array()) {
        // resize fills with nulls, so each requested item gets one: three items are answered with
        // [null,null,null], which leaves the server to its defaults.
        out.resize(items->as_array().size());
      }
    }
    co_return out;
  }
  if (method == "client/registerCapability" || method == "client/unregisterCapability" ||
      method == "window/workDoneProgress/create") {
    co_return nullptr;
  }
  throw jsonrpc::RpcError(jsonrpc::kMethodNotFound, "Method not found: " + method);
}

// The protocol lets a server answer with a list, a single location or null; callers get a list in
// each case.
json::array as_locations(const json::value& v) {
  if (v.is_array()) return v.as_array();
  if (v.is_null()) return {};
  return json::array{v};
}

}  // namespace

LSPClient::LSPClient(ServerProcess process, std::string server_id, std::string root)
    : server_id_(std::move(server_id)), root_(std::move(root)), pid_(process.pid) {
  const auto ex = net::io().get_executor();
  publish_ = std::make_unique<net::Notice>(ex);
  // A pidfd becomes readable when the process exits, so stop_process can await the exit without
  // blocking the loop. If it cannot be opened this is -1 and those waits are skipped.
  pidfd_ = pid_ > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)) : -1;
  jsonrpc::Handlers h;
  h.request = answer_server;
  // Diagnostics are the one notification acted on; others are dropped. The handler holds a plain
  // pointer to this client, which therefore has to outlive the peer's callbacks.
  h.notification = [this](std::string_view method, const json::value& params) {
    if (method == "textDocument/publishDiagnostics") published(params);
  };
  // Uses the member server_id_, because the parameter of nearly the same name has already been
  // moved from.
  peer_ = std::make_shared<jsonrpc::Peer>(std::make_unique<StdioFrames>(ex, process, server_id_), std::move(h),
                                          jsonrpc::Options{.default_error = "LSP error", .gone = "language server exited"});
}

LSPClient::~LSPClient() {
  if (peer_) peer_->close();
  // The last resort when shutdown() was not run or did not reap the process. A destructor cannot
  // await, so it kills the whole group at once and does not block on the wait. After reaping, the
  // pid may belong to another process and must not be signalled.
  if (!reaped_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, WNOHANG);
  }
  if (pidfd_ >= 0) ::close(pidfd_);
}

void LSPClient::start() { peer_->start(net::io().get_executor()); }

bool LSPClient::ended() const { return peer_->ended(); }

asio::awaitable<json::value> LSPClient::request(std::string method, json::value params) {
  co_return co_await peer_->request(std::move(method), std::move(params), request_timeout);
}

asio::awaitable<void> LSPClient::notify(std::string method, json::value params) {
  co_await peer_->notify(std::move(method), std::move(params));
}

asio::awaitable<json::value> LSPClient::initialize(std::string root_uri) {
  // These promises shape what the server sends: configuration brings the requests that
  // answer_server handles, and versionSupport asks for the version that published() uses to spot
  // outdated lists.
  json::object caps{
      {"window", json::object{{"workDoneProgress", true}}},
      {"workspace", json::object{{"configuration", true},
                                 {"didChangeWatchedFiles", json::object{{"dynamicRegistration", true}}}}},
      {"textDocument",
       json::object{{"synchronization", json::object{{"didOpen", true}, {"didChange", true}}},
                    {"publishDiagnostics", json::object{{"versionSupport", true}}},
                    {"hover", json::object{{"contentFormat", json::array{"markdown", "plaintext"}}}},
                    {"definition", json::object{}},
                    {"references", json::object{}}}},
  };
  json::object params{{"processId", nullptr}, {"rootUri", root_uri}, {"capabilities", std::move(caps)}};
  // The protocol wants the answer to initialize before the initialized notification. If the
  // request throws, initialized_ stays false and shutdown() goes straight to stopping the process.
  json::value result = co_await request("initialize", std::move(params));
  json::value none = json::object{};
  co_await notify("initialized", std::move(none));
  initialized_ = true;
  spdlog::debug("LSP [{}] initialized for {}", server_id_, root_uri);
  co_return result;
}

void LSPClient::sent(const std::string& path) { sent_at_[path_key(path)] = ++seq_; }

// 0 stands for a file never sent. Real numbers start at 1, so any publication for such a file
// counts as fresh.
std::uint64_t LSPClient::last_sent(const std::string& path) const {
  const auto it = sent_at_.find(path_key(path));
  return it == sent_at_.end() ? 0 : it->second;
}

// Texts and publications count on one sequence: a list is fresh when its number is higher.
bool LSPClient::fresh(const std::string& path) const { return last_publication(path) > last_sent(path); }

asio::awaitable<bool> LSPClient::wait_fresh(const std::string& path, std::chrono::steady_clock::time_point deadline) {
  // The number is taken once, at the call. With a text sent as 5, publication 6 ends the wait even
  // if another text goes out as 7 in the meantime.
  co_return co_await wait_publication(path, last_sent(path), deadline);
}

std::uint64_t LSPClient::last_publication(const std::string& path) const {
  const auto it = published_at_.find(path_key(path));
  return it == published_at_.end() ? 0 : it->second;
}

asio::awaitable<bool> LSPClient::wait_publication(const std::string& path, std::uint64_t after,
                                                  std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  // Checked in a loop because the notice fires for a publication of any file, not just this one.
  while (last_publication(path) <= after) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || ended()) co_return false;
    // Whichever finishes first cancels the other, so the wait never runs past the deadline by more
    // than a turn of the loop.
    co_await (publish_->wait() || net::sleep_for(deadline - now));
  }
  co_return true;
}

void LSPClient::published(const json::value& params) {
  if (!params.is_object()) return;
  const auto& p = params.as_object();
  const auto* uri = p.if_contains("uri");
  if (!uri || !uri->is_string()) return;
  // Matches the keys made by path_key because document_uri builds its URI from the same key,
  // provided the server sends the URI back as it got it.
  const std::string key = uri_path(uri->as_string());
  json::array list;
  if (const auto* d = p.if_contains("diagnostics"); d && d->is_array()) list = d->as_array();
  // A list that names an older version than the last text sent answers that older text: kept
  // for callers who take a stale list, but it does not make the file fresh.
  const auto* version = p.if_contains("version");
  const auto last = sent_version_.find(key);
  // With version 3 sent, a list for version 2 is outdated. A list without a version, or for a file
  // never sent, is taken as current.
  if (version && version->is_int64() && last != sent_version_.end() && version->as_int64() < last->second) {
    // Fresh already (a list for the last text came first): kept. The maps are read by the key
    // as it is, which needs no second resolution on the file system.
    const auto at = [](const auto& m, const std::string& k) {
      const auto it = m.find(k);
      return it == m.end() ? std::uint64_t{0} : it->second;
    };
    // With the text at 7 and the last publication at 6, the file is not fresh and the old list may
    // replace an older one. With the publication at 8 the stored list already answers the last
    // text.
    if (at(published_at_, key) <= at(sent_at_, key)) diagnostics_[key] = std::move(list);
    return;
  }
  // An empty list is stored too, and that is how fixed problems disappear. List and number are
  // both in place before the notice wakes the waiters.
  diagnostics_[key] = std::move(list);
  published_at_[key] = ++seq_;
  publish_->fire();
}

asio::awaitable<void> LSPClient::notify_file_opened(const std::string& path, const std::string& text,
                                                    const std::string& language_id) {
  // Opening starts the version count again at 0. The bookkeeping is done before the write is
  // awaited, so a publication that arrives during the write already counts as later than this
  // text.
  file_versions_[path] = 0;
  sent_version_[path_key(path)] = 0;
  sent(path);
  json::object doc{{"uri", document_uri(path)}, {"languageId", language_id}, {"version", 0}, {"text", text}};
  json::object params{{"textDocument", std::move(doc)}};
  co_await notify("textDocument/didOpen", std::move(params));
}

asio::awaitable<void> LSPClient::notify_file_changed(const std::string& path, const std::string& text) {
  const auto it = file_versions_.find(path);
  // After an open with version 0 the changes go out as 1, 2 and so on. A file changed without an
  // open starts at 1.
  const int version = it == file_versions_.end() ? 1 : it->second + 1;
  file_versions_[path] = version;
  sent_version_[path_key(path)] = version;
  sent(path);
  json::object doc{{"uri", document_uri(path)}, {"version", version}};
  // A change without a range replaces the whole document, so callers pass the full text and not a
  // difference.
  json::array changes{json::object{{"text", text}}};
  json::object params{{"textDocument", std::move(doc)}, {"contentChanges", std::move(changes)}};
  co_await notify("textDocument/didChange", std::move(params));
}

json::array LSPClient::get_diagnostics(const std::string& path) const {
  // May return a list that answers an older text, and an empty one both for no problems and for no
  // publication yet. fresh() tells these apart.
  const auto it = diagnostics_.find(path_key(path));
  return it == diagnostics_.end() ? json::array{} : it->second;
}

asio::awaitable<json::value> LSPClient::position_request(std::string method, const std::string& path,
                                                         json::value line, json::value character,
                                                         bool references) {
  json::object params{{"textDocument", json::object{{"uri", document_uri(path)}}},
                      {"position", json::object{{"line", std::move(line)}, {"character", std::move(character)}}}};
  // The protocol requires this context for a references request; it makes the declaration itself
  // part of the result.
  if (references) params["context"] = json::object{{"includeDeclaration", true}};
  co_return co_await request(std::move(method), std::move(params));
}

asio::awaitable<std::optional<json::value>> LSPClient::hover(const std::string& path, json::value line,
                                                             json::value character) {
  std::optional<json::value> out;
  try {
    auto r = co_await position_request("textDocument/hover", path, std::move(line), std::move(character), false);
    // A null answer and a failed request both end as no value; only the failure leaves a line in
    // the debug log.
    if (!r.is_null()) out = std::move(r);
  } catch (const std::exception& e) {
    spdlog::debug("LSP [{}] hover failed: {}", server_id_, e.what());
  }
  co_return out;
}

asio::awaitable<json::array> LSPClient::locations(std::string method, const std::string& path, json::value line,
                                                 json::value character, bool references) {
  json::array out;
  try {
    // method is copied into the call and not moved, because the log line below still needs it. On
    // failure the list stays empty.
    out = as_locations(co_await position_request(method, path, std::move(line), std::move(character), references));
  } catch (const std::exception& e) {
    spdlog::debug("LSP [{}] {} failed: {}", server_id_, method, e.what());
  }
  co_return out;
}

asio::awaitable<json::array> LSPClient::definition(const std::string& path, json::value line, json::value character) {
  co_return co_await locations("textDocument/definition", path, std::move(line), std::move(character), false);
}

asio::awaitable<json::array> LSPClient::references(const std::string& path, json::value line, json::value character) {
  co_return co_await locations("textDocument/references", path, std::move(line), std::move(character), true);
}

asio::awaitable<void> LSPClient::stop_process() {
  if (reaped_ || pid_ <= 0) co_return;
  // waitpid with WNOHANG returns the pid only once the process has exited, and 0 while it runs.
  // reaped_ then blocks later signals to a pid that the system may have given to another process.
  const auto reap = [this] {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
  };
  reap();
  if (reaped_) co_return;
  // The wait is worth its time only if the exit notification went out; otherwise the server has no
  // reason to leave by itself.
  if (exit_sent_ && pidfd_ >= 0) {
    // Asked to exit: a moment to do so by itself.
    co_await net::readable_before(pidfd_, std::chrono::steady_clock::now() + kExitGrace);
    reap();
    if (reaped_) {
      ::kill(-pid_, SIGKILL);  // what it left in its group
      co_return;
    }
  }
  // A negative pid addresses the process group, so the server's children are reached too. If that
  // fails, the signal goes to the process alone.
  if (::kill(-pid_, SIGTERM) != 0) ::kill(pid_, SIGTERM);
  if (pidfd_ >= 0) co_await net::readable_before(pidfd_, std::chrono::steady_clock::now() + kTerminateGrace);
  reap();
  if (reaped_) {
    ::kill(-pid_, SIGKILL);  // what it left in its group
    co_return;
  }
  if (::kill(-pid_, SIGKILL) != 0) ::kill(pid_, SIGKILL);
  if (pidfd_ >= 0) co_await net::readable_before(pidfd_, std::chrono::steady_clock::now() + kTerminateGrace);
  // If the process has still not been collected, reaped_ stays false and the destructor tries once
  // more.
  reap();
}

asio::awaitable<void> LSPClient::shutdown() {
  if (stopped_) co_return;
  // Set before the first suspension, so a second call made meanwhile returns at once, possibly
  // before the process has stopped.
  stopped_ = true;
  try {
    if (initialized_) {
      json::value none = json::object{};
      // The protocol wants the answer to shutdown before exit is sent. If the answer fails or
      // takes longer than kShutdownAnswer, exit is skipped, exit_sent_ stays false and
      // stop_process begins with SIGTERM.
      co_await peer_->request("shutdown", none, kShutdownAnswer);
      exit_sent_ = co_await peer_->notify("exit", std::move(none));
    }
  } catch (const std::exception& e) {
    spdlog::debug("LSP [{}] shutdown: {}", server_id_, e.what());
  }
  peer_->close();
  // Has its own try block, so the process is stopped even after a failed farewell and no error
  // from stopping reaches the caller.
  try {
    co_await stop_process();
  } catch (const std::exception& e) {
    spdlog::debug("LSP [{}] stop: {}", server_id_, e.what());
  }
}

}  // namespace vexo::lsp
