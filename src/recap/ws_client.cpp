/*
 * Opens a plain TCP connection, performs the WebSocket upgrade on it and then sends masked frames.
 * `connect` handles one address per loop pass: `parse_ws_url` splits it, `tcp_connect` yields a
 * socket, `send_all` writes the request, and `read_reply` returns the fields that decide between a
 * redirect, an error and a new client. From then on the client owns the socket in `fd_`, where -1
 * marks it closed. Sends build their frames in the shared buffer `out_`, with keys from the pool
 * in `masks_`, and finish in `write_out`. These members have no lock, so calls on one client must
 * not overlap.
 */
#include "ws_client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>
#include "text/text.h"
#include "websocket/frame.h"

namespace halvo::recap {
namespace {

void random_bytes(unsigned char* p, std::size_t n) {
  if (RAND_bytes(p, static_cast<int>(n)) != 1) {
    // RAND_bytes only fails without an entropy source; fall back to the kernel's.
    std::size_t got = 0;
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      while (got < n) {
        ssize_t r = ::read(fd, p + got, n - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
      ::close(fd);
    }
  }
}

// Connects with a time-out; returns the socket or an error text.
Result<int> tcp_connect(const WsUrl& u, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  // Asks for IPv4 and IPv6 results alike; the loop below tries them in the resolver's order and
  // keeps the first that connects.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string port = std::to_string(u.port);
  // getaddrinfo reports failure through its own return codes, so the text comes from gai_strerror
  // and not from `os_error`.
  if (int rc = ::getaddrinfo(u.host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Result<int>::fail(std::string("resolve ") + u.host + ": " + gai_strerror(rc));
  }
  std::string last = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // The socket starts non-blocking so that connect returns at once with EINPROGRESS and poll can
    // limit the wait; a blocking connect would wait for as long as the kernel likes.
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = os_error(errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int pr;
      do {
        pr = ::poll(&p, 1, static_cast<int>(timeout.count()));
      } while (pr < 0 && errno == EINTR);
      if (pr == 0) {
        ::close(fd);
        last = "connect timed out";
        continue;
      }
      // Writable only means that the attempt has ended, not that it succeeded. SO_ERROR holds the
      // outcome, and copying it to errno lets the branch below treat a late failure like an
      // immediate one, so a refused port reads "Connection refused" either way.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc != 0) {
      last = os_error(errno);
      ::close(fd);
      continue;
    }
    // Back to blocking mode: the handshake and the later sends rely on SO_SNDTIMEO and
    // SO_RCVTIMEO, which have no effect on a non-blocking socket.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // Without TCP_NODELAY the kernel may hold back a small frame until earlier data is
    // acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::freeaddrinfo(res);
    return fd;
  }
  ::freeaddrinfo(res);
  // Reports the reason for the last address tried; errors of earlier addresses are overwritten.
  return Result<int>::fail(last);
}

// Loops because send may accept only part of the data. `err` is set only when the result is false.
bool send_all(int fd, const void* data, std::size_t len, int& err) {
  auto p = static_cast<const std::uint8_t*>(data);
  while (len > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would end
    // the process by default.
    ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // On a blocking socket EAGAIN means that SO_SNDTIMEO ran out, so it is reported as a
      // time-out.
      err = errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno;
      return false;
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

// Splits the time because tv_usec must stay below one million: 2500 ms becomes 2 s and 500000 µs.
// Zero removes the limit, which `connect` uses once the handshake is done.
void set_timeout(int fd, int opt, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

// Only the fields `connect` looks at. An absent header stays an empty string, which then fails the
// check for it.
struct HandshakeReply {
  int status = 0;
  std::string location;
  std::string upgrade, connection, accept;
};

Result<HandshakeReply> read_reply(int fd, std::size_t max_bytes) {
  std::string buf;
  char tmp[1024];
  // Read byte runs until the blank line; nothing after it is consumed since the server sends
  // nothing else before we speak (and we never read frames).
  while (buf.find("\r\n\r\n") == std::string::npos) {
    // Checked before each read, so the buffer may pass the limit by up to one `tmp` block before
    // the reply is refused.
    if (buf.size() > max_bytes) return Result<HandshakeReply>::fail("handshake reply too large");
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return Result<HandshakeReply>::fail("handshake timed out");
      return Result<HandshakeReply>::fail(os_error(errno));
    }
    if (n == 0) return Result<HandshakeReply>::fail("connection closed during handshake");
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  HandshakeReply r;
  // `head` and the views cut from it point into `buf`, which must not change from here on. The
  // blank line is left out, so the last header has no line end.
  std::string_view head(buf.data(), buf.find("\r\n\r\n"));
  auto eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  if (status_line.substr(0, 5) != "HTTP/" || status_line.find(' ') == std::string_view::npos) {
    return Result<HandshakeReply>::fail("bad handshake reply");
  }
  auto sp = status_line.find(' ');
  // Takes three characters after the first space: "HTTP/1.1 101 Switching Protocols" gives 101.
  // Text that is no number gives 0, which `connect` refuses like any status other than 101 or a
  // redirect.
  r.status = std::atoi(std::string(status_line.substr(sp + 1, 3)).c_str());
  std::string_view rest = eol == std::string_view::npos ? "" : head.substr(eol + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? "" : rest.substr(e + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // Header names are case-insensitive, hence the lower-casing; values keep their case because
    // the accept key and the location depend on it. When a header is repeated, the last one wins.
    std::string name = text::ascii_lower(line.substr(0, colon));
    std::string value = halvo::text::trimmed(line.substr(colon + 1), halvo::text::kBlanks);
    if (name == "location")
      r.location = value;
    else if (name == "upgrade")
      r.upgrade = value;
    else if (name == "connection")
      r.connection = value;
    else if (name == "sec-websocket-accept")
      r.accept = value;
  }
  return r;
}

// Resolves a redirect target against the current address.
Result<std::string> redirect_target(const WsUrl& cur, const std::string& location) {
  if (location.empty()) return Result<std::string>::fail("redirect without location");
  std::string l = text::ascii_lower(location.substr(0, std::min<std::size_t>(location.size(), 8)));
  if (l.starts_with("ws://") || l.starts_with("http://")) return location;
  if (l.starts_with("wss://") || l.starts_with("https://"))
    return Result<std::string>::fail("redirect to a TLS address is not supported");
  std::string base = "ws://" + cur.host + ":" + std::to_string(cur.port);
  if (location[0] == '/') return base + location;
  // A relative location replaces the last path segment. The search starts at the '?' and runs
  // backwards, so slashes in the query don't count: "/a/b?u=/c" with location "d" gives "/a/d".
  auto slash = cur.target.rfind('/', cur.target.find('?'));
  return base + cur.target.substr(0, slash + 1) + location;
}

}  // namespace

Result<WsUrl> parse_ws_url(std::string_view url) {
  using R = Result<WsUrl>;
  std::string_view rest;
  std::uint16_t default_port = 80;
  std::string scheme_l = text::ascii_lower(url.substr(0, std::min<std::size_t>(url.size(), 8)));
  if (scheme_l.starts_with("ws://")) {
    rest = url.substr(5);
  } else if (scheme_l.starts_with("http://")) {
    rest = url.substr(7);
  } else if (scheme_l.starts_with("wss://") || scheme_l.starts_with("https://")) {
    return R::fail("TLS is not supported");
  } else {
    return R::fail("unsupported scheme");
  }
  auto path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view target = path_at == std::string_view::npos ? "" : rest.substr(path_at);
  // A fragment is meant for the client alone and isn't sent in a request.
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  if (authority.find('@') != std::string_view::npos) return R::fail("credentials in URL");
  WsUrl u;
  u.port = default_port;
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return R::fail("invalid IPv6 host");
    // The brackets are dropped because the resolver wants the bare address; `connect` puts them
    // back for the Host header.
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return R::fail("invalid port");
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return R::fail("empty host");
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == '/' || c == '\\')
      return R::fail("invalid host");
  }
  if (!port.empty() || authority.ends_with(":")) {
    // Five digits at most keep `p` at 99999 or less, so the sum below can't overflow before the
    // range check.
    if (port.empty() || port.size() > 5) return R::fail("invalid port");
    unsigned long p = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return R::fail("invalid port");
      p = p * 10 + static_cast<unsigned long>(c - '0');
    }
    if (p == 0 || p > 65535) return R::fail("invalid port");
    u.port = static_cast<std::uint16_t>(p);
  }
  // The target is copied into the request line as it stands, where a space or line break would end
  // the field early. The cast keeps bytes above 0x7F from counting as negative, so they pass.
  for (char c : target) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) == 0x7F)
      return R::fail("invalid character in path");
  }
  u.host = std::string(host);
  // The request needs a path, so "?x=1" becomes "/?x=1" and an empty target becomes "/".
  if (target.empty() || target[0] == '?') u.target.push_back('/');
  u.target.append(target);
  return u;
}

Result<std::unique_ptr<WsClient>> WsClient::connect(std::string_view url_in,
                                                    const WsConnectOptions& opts) {
  using R = Result<std::unique_ptr<WsClient>>;
  std::string url(url_in);
  for (int hop = 0;; ++hop) {
    auto u = parse_ws_url(url);
    if (!u) return R::fail(u.error());
    auto fd = tcp_connect(u.value(), opts.handshake_timeout);
    if (!fd) return R::fail(fd.error());
    int s = fd.value();
    // From here until a client takes the socket over, each error exit must go through this helper,
    // which closes `s`.
    auto fail = [&](std::string e) {
      ::close(s);
      return R::fail(std::move(e));
    };
    // Each hop draws a new 16-byte nonce; its base64 text is the key that the reply's accept value
    // must match.
    unsigned char nonce[16];
    random_bytes(nonce, sizeof nonce);
    std::string key = websocket::base64(nonce, sizeof nonce);
    std::string host_header =
        u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
    if (u->port != 80) host_header += ":" + std::to_string(u->port);
    std::string req = "GET " + u->target + " HTTP/1.1\r\nHost: " + host_header +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                      "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    set_timeout(s, SO_SNDTIMEO, opts.handshake_timeout);
    set_timeout(s, SO_RCVTIMEO, opts.handshake_timeout);
    int err = 0;
    if (!send_all(s, req.data(), req.size(), err)) return fail(os_error(err));
    auto reply = read_reply(s, opts.max_response_bytes);
    if (!reply) return fail(reply.error());
    const auto& r = reply.value();
    if (r.status == 301 || r.status == 302 || r.status == 303 || r.status == 307 ||
        r.status == 308) {
      // `hop` counts the redirects already followed: with a limit of 3, hops 0 to 2 may redirect
      // and a redirect at hop 3 fails.
      if (hop >= opts.max_redirects) return fail("too many redirects");
      auto next = redirect_target(u.value(), r.location);
      if (!next) return fail(next.error());
      ::close(s);
      url = next.value();
      continue;
    }
    if (r.status != 101) return fail("handshake refused: HTTP " + std::to_string(r.status));
    // Connection may list several tokens, such as "keep-alive, Upgrade", so it is searched rather
    // than compared.
    if (text::ascii_lower(r.upgrade) != "websocket" ||
        text::ascii_lower(r.connection).find("upgrade") == std::string::npos)
      return fail("handshake reply is not a WebSocket upgrade");
    if (r.accept != websocket::accept_key(key)) return fail("handshake reply has a wrong accept key");
    // The handshake limits end here; sends then block without limit until `set_write_timeout` is
    // called.
    set_timeout(s, SO_RCVTIMEO, std::chrono::milliseconds(0));
    set_timeout(s, SO_SNDTIMEO, std::chrono::milliseconds(0));
    return std::unique_ptr<WsClient>(new WsClient(s));
  }
}

WsClient::~WsClient() { close(); }

// Can be called repeatedly: the first call resets `fd_`, so a later one, including the
// destructor's, does nothing and can't close a reused descriptor number.
void WsClient::close() {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
  }
}

Status WsClient::set_write_timeout(std::chrono::milliseconds t) {
  if (fd_ < 0) return fail_status("not connected");
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  if (::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
    return fail_status(os_error(errno));
  return ok_status();
}

namespace {

// Appends one final, masked frame.
void append_frame(std::vector<std::uint8_t>& f, std::uint8_t opcode, const std::uint8_t* data,
                  std::size_t len, const unsigned char* mask) {
  const std::size_t start = f.size();
  // The header's length depends on `len`, so room for the longest one is reserved and the surplus
  // cut off at the end. A 960-byte payload needs 8 header bytes: 2 fixed, 2 for the length and 4
  // for the key.
  f.resize(start + websocket::kMaxFrameHeader + len);
  const std::size_t head = websocket::write_frame_header(f.data() + start, opcode, len, mask);
  std::uint8_t* payload = f.data() + start + head;
  // Masking works in place, so it is done on this copy and the caller's data stays as it was. The
  // test keeps memcpy from getting the null pointer that ping and close pass.
  if (len) std::memcpy(payload, data, len);
  websocket::apply_mask(payload, len, mask);
  f.resize(start + head + len);
}

}  // namespace

Status WsClient::write_out() {
  int err = 0;
  const bool ok = send_all(fd_, out_.data(), out_.size(), err);
  // Cleared on failure too, so a later send never repeats old frames; the capacity stays.
  out_.clear();
  if (!ok) return fail_status(os_error(err));
  return ok_status();
}

const unsigned char* WsClient::next_mask() {
  // Every frame gets its own key from the strong generator; the keys are drawn in bulk.
  if (mask_used_ + 4 > masks_.size()) {
    random_bytes(masks_.data(), masks_.size());
    mask_used_ = 0;
  }
  const unsigned char* m = masks_.data() + mask_used_;
  mask_used_ += 4;
  return m;
}

Status WsClient::send_frame(std::uint8_t opcode, const std::uint8_t* data, std::size_t len) {
  if (fd_ < 0) return fail_status("not connected");
  out_.clear();
  append_frame(out_, opcode, data, len, next_mask());
  return write_out();
}

Status WsClient::send_binaries(std::span<const std::span<const std::uint8_t>> messages) {
  if (fd_ < 0) return fail_status("not connected");
  // An empty list sends nothing, whereas an empty entry in a list still becomes a frame of its
  // own.
  if (messages.empty()) return ok_status();
  out_.clear();
  for (const auto& m : messages) {
    append_frame(out_, websocket::kBinary, m.data(), m.size(), next_mask());
  }
  return write_out();
}

Status WsClient::send_text(std::string_view text) {
  return send_frame(websocket::kText, reinterpret_cast<const std::uint8_t*>(text.data()),
                    text.size());
}
Status WsClient::send_binary(std::span<const std::uint8_t> data) {
  return send_frame(websocket::kBinary, data.data(), data.size());
}
Status WsClient::send_ping() { return send_frame(websocket::kPing, nullptr, 0); }
Status WsClient::send_close() { return send_frame(websocket::kClose, nullptr, 0); }

}  // namespace halvo::recap
