// The least a meeting stream relay can do, as the floor of recap_bench: a WebSocket server on
// /ws/recap/{channel} that opens a WebSocket client connection to SINK for each stream and
// forwards every data frame to it. Each stream has a thread of its own that blocks in one read()
// of the capture's socket and sends what the read completed with one write() to the sink, so a
// frame that arrives whole costs two system calls. The payload is unmasked and masked again with
// a new key in one pass, as a client must send it. Nothing from the sink is read; anything but
// the upgrade on /ws/recap/ gets a 404.
//
//   relay_floor serve PORT SINK     SINK: ws://127.0.0.1:PORT/path?query
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Accepts loopback TCP connections and hands each to a detached thread, which owns the client
// socket until it closes it. That thread reads the HTTP head, checks target and headers, and only
// then enters the relay, which must finish its own handshake with the sink before the client is
// told the upgrade worked. From there bytes collect in one input buffer, whole frames are
// re-framed into an output buffer, and a partial frame waits at the front for the next read.
// Threads share no mutable state of their own: buffers, mask generator and a copy of the sink
// address belong to each stream.
struct SinkUrl {
  std::string host;
  int port = 0;
  std::string target;  // path and query
};

std::optional<SinkUrl> parse_sink(const std::string& url) {
  const std::string scheme = "ws://";
  if (url.rfind(scheme, 0) != 0) return std::nullopt;
  const auto slash = url.find('/', scheme.size());
  const std::string authority = url.substr(scheme.size(), slash - scheme.size());
  const auto colon = authority.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  SinkUrl s;
  s.host = authority.substr(0, colon);
  s.port = std::atoi(authority.c_str() + colon + 1);
  // With no slash, the substr above has already taken everything to the end as the authority, so
  // the request needs a target of its own.
  s.target = slash == std::string::npos ? "/" : url.substr(slash);
  if (s.port <= 0 || s.port > 65535) return std::nullopt;
  return s;
}

// A write to a socket may take only part of the data, so this goes on from where the last one
// stopped. False means the peer can't be written to and the stream is over.
bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Reads until the end of an HTTP head; `buf` keeps whatever came after it.
std::optional<std::string> read_head(int fd, std::string& buf) {
  char chunk[4096];
  while (buf.find("\r\n\r\n") == std::string::npos) {
    // Bounds a head that never ends. The check comes before the read, so the buffer can pass the
    // limit by up to one chunk.
    if (buf.size() > 16384) return std::nullopt;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  // The 4 keeps the blank line in the head, which lets header() find a line end after the last
  // field.
  const auto end = buf.find("\r\n\r\n") + 4;
  std::string head = buf.substr(0, end);
  buf.erase(0, end);
  return head;
}

// The value of header `name` (case-insensitive) in `head`, or "".
std::string header(const std::string& head, const std::string& name) {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const auto start = pos + 2;
    const auto end = head.find("\r\n", start);
    // An empty line marks the end of the fields.
    if (end == std::string::npos || end == start) break;
    const auto colon = head.find(':', start);
    // Comparing the length first stops a name from matching a longer one that begins with it.
    if (colon != std::string::npos && colon < end && colon - start == name.size() &&
        ::strncasecmp(head.c_str() + start, name.c_str(), name.size()) == 0) {
      auto v = head.substr(colon + 1, end - colon - 1);
      v.erase(0, v.find_first_not_of(' '));
      // When the value is all spaces, the erase above has emptied it; npos + 1 wraps to 0 here and
      // the result is "".
      v.erase(v.find_last_not_of(' ') + 1);
      return v;
    }
    pos = end;
  }
  return "";
}

// The handshake answer of RFC 6455: the SHA-1 of the key and a fixed GUID, in base64. The 20-byte
// digest becomes 28 characters plus a terminator, well inside the buffer. It serves both sides: to
// answer the client and to check the sink.
std::string accept_key(const std::string& key) {
  const std::string s = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, sizeof digest);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Mask keys: a xorshift generator per stream, seeded from the kernel.
struct Masks {
  std::uint64_t state = 0;
  Masks() {
    // Zero must be avoided, since xorshift would then return zero forever; from a nonzero state it
    // never reaches zero.
    if (::getrandom(&state, sizeof state, 0) != sizeof state || state == 0) state = 0x9e3779b97f4a7c15u;
  }
  std::uint32_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::uint32_t>(state);
  }
};

void no_delay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Connects to the sink and completes its WebSocket handshake; -1 when it fails.
int open_sink(const SinkUrl& sink) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(sink.port));
  // inet_pton takes only dotted IPv4 and looks up no names, so localhost is translated by hand.
  if (fd < 0 || ::inet_pton(AF_INET, sink.host == "localhost" ? "127.0.0.1" : sink.host.c_str(),
                            &addr.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  no_delay(fd);
  unsigned char raw[16];
  if (::getrandom(raw, sizeof raw, 0) != sizeof raw) return ::close(fd), -1;
  // 16 random bytes encode to 24 characters plus the terminator.
  unsigned char key[32];
  const int n = EVP_EncodeBlock(key, raw, sizeof raw);
  const std::string key_text(reinterpret_cast<char*>(key), static_cast<std::size_t>(n));
  const std::string req = "GET " + sink.target + " HTTP/1.1\r\nHost: " + sink.host + ":" +
                          std::to_string(sink.port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                          key_text + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  std::string rest;
  if (!write_all(fd, req.data(), req.size())) return ::close(fd), -1;
  const auto head = read_head(fd, rest);
  // A 101 alone isn't enough: the accept value must match the key just sent, which shows that the
  // sink speaks WebSocket.
  if (!head || head->compare(0, 12, "HTTP/1.1 101") != 0 ||
      header(*head, "Sec-WebSocket-Accept") != accept_key(key_text)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Appends a frame header for a masked frame of `len` bytes with `key`.
void frame_header(std::vector<char>& out, unsigned char first, std::uint64_t len, std::uint32_t key) {
  out.push_back(static_cast<char>(first));
  if (len < 126) {
    out.push_back(static_cast<char>(0x80 | len));
  } else if (len <= 0xffff) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(len >> (8 * i)));
  }
  char k[4];
  std::memcpy(k, &key, 4);
  out.insert(out.end(), k, k + 4);
}

// Leaves the client socket open on every path, as serve_connection() closes it; the sink socket is
// opened and closed here.
void relay(int client, const std::string& head, std::string early, const SinkUrl& sink_url) {
  // Comes before the 101, while a plain HTTP error can still be sent to the client.
  const int sink = open_sink(sink_url);
  if (sink < 0) {
    const char* bad = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    write_all(client, bad, std::strlen(bad));
    return;
  }
  const std::string ok = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
                         "Upgrade\r\nSec-WebSocket-Accept: " +
                         accept_key(header(head, "Sec-WebSocket-Key")) + "\r\n\r\n";
  if (!write_all(client, ok.data(), ok.size())) return void(::close(sink));

  Masks masks;
  std::vector<char> in(early.begin(), early.end());
  std::size_t have = in.size();
  in.resize(std::max<std::size_t>(in.size(), 1 << 18));
  std::vector<char> out;
  out.reserve(1 << 18);
  bool open = true;
  while (open) {
    // A full buffer would make the read ask for 0 bytes, and its return of 0 would look like the
    // end of the connection.
    if (have == in.size()) in.resize(in.size() * 2);
    const ssize_t n = ::read(client, in.data() + have, in.size() - have);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    // Every whole frame the buffer now holds.
    std::size_t at = 0;
    out.clear();
    while (open && have - at >= 2) {
      const auto* p = reinterpret_cast<const unsigned char*>(in.data() + at);
      const unsigned char first = p[0];
      if (!(p[1] & 0x80)) {  // a client's frame must be masked
        open = false;
        break;
      }
      std::uint64_t len = p[1] & 0x7f;
      std::size_t header_len = 2;
      if (len == 126) {
        if (have - at < 4) break;
        len = (std::uint64_t{p[2]} << 8) | p[3];
        header_len = 4;
      } else if (len == 127) {
        if (have - at < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | p[2 + i];
        header_len = 10;
      }
      // Limits the memory one frame can claim and keeps the size sums below from overflowing.
      if (len > (std::uint64_t{1} << 30)) {
        open = false;
        break;
      }
      if (have - at < header_len + 4 + len) {
        // Makes room for the whole frame once it has moved to the front. A 300-byte payload needs
        // 4 + 4 + 300 = 308 bytes.
        if (in.size() < header_len + 4 + len) in.resize(header_len + 4 + len);
        break;
      }
      std::uint32_t client_key = 0;
      std::memcpy(&client_key, p + header_len, 4);
      const char* payload = in.data() + at + header_len + 4;
      const unsigned opcode = first & 0x0f;
      // Opcodes 0 to 2 are continuation, text and binary. The first byte is passed on unchanged,
      // so fragmented messages keep their boundaries.
      if (opcode <= 0x2 || opcode == 0x8) {  // data and close go on to the sink
        const std::uint32_t key = masks.next();
        frame_header(out, first, len, key);
        // XOR with both keys at once removes the client's mask and applies the new one.
        const std::uint32_t both = client_key ^ key;
        const std::size_t start = out.size();
        out.resize(start + len);
        // Taken after the resize, which may move the buffer.
        char* dst = out.data() + start;
        std::size_t i = 0;
        // The key repeats in both halves, so eight bytes go per step. For 13 bytes, one word is
        // followed by five single bytes, and since i is then a multiple of 8 the key starts again
        // at its first byte.
        const std::uint64_t both8 = (std::uint64_t{both} << 32) | both;
        for (; i + 8 <= len; i += 8) {
          std::uint64_t w;
          std::memcpy(&w, payload + i, 8);
          w ^= both8;
          std::memcpy(dst + i, &w, 8);
        }
        const auto* kb = reinterpret_cast<const unsigned char*>(&both);
        for (; i < len; ++i) dst[i] = static_cast<char>(payload[i] ^ kb[i % 4]);
        if (opcode == 0x8) {
          const char close_reply[2] = {static_cast<char>(0x88), 0};
          write_all(client, close_reply, 2);
          // Ends the loops, but the write below still sends this close frame and any frames before
          // it.
          open = false;
        }
      } else if (opcode == 0x9 && len < 126) {  // ping: the pong goes back unmasked
        char pong[2 + 125] = {static_cast<char>(0x8a), static_cast<char>(len)};
        const auto* ck = reinterpret_cast<const unsigned char*>(&client_key);
        for (std::size_t i = 0; i < len; ++i) pong[2 + i] = static_cast<char>(payload[i] ^ ck[i % 4]);
        write_all(client, pong, 2 + len);
      }
      at += header_len + 4 + len;
    }
    // Frames completed by the same read leave together.
    if (!out.empty() && !write_all(sink, out.data(), out.size())) break;
    if (at > 0) {
      std::memmove(in.data(), in.data() + at, have - at);
      have -= at;
    }
  }
  ::close(sink);
}

void serve_connection(int fd, SinkUrl sink) {
  no_delay(fd);
  std::string buf;
  const auto head = read_head(fd, buf);
  if (head) {
    const auto sp1 = head->find(' ');
    const auto sp2 = head->find(' ', sp1 + 1);
    const std::string target = sp1 == std::string::npos ? "" : head->substr(sp1 + 1, sp2 - sp1 - 1);
    // The prefix is 10 characters long, so a channel name must follow it. The name isn't used
    // further: every stream goes to the same sink target.
    if (target.rfind("/ws/recap/", 0) == 0 && target.size() > 10 &&
        ::strcasecmp(header(*head, "Upgrade").c_str(), "websocket") == 0 &&
        !header(*head, "Sec-WebSocket-Key").empty()) {
      relay(fd, *head, std::move(buf), sink);
    } else {
      const char* nf = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      write_all(fd, nf, std::strlen(nf));
    }
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::string(argv[1]) != "serve") {
    std::fprintf(stderr, "usage: relay_floor serve PORT SINK\n");
    return 2;
  }
  const auto sink = parse_sink(argv[3]);
  const int port = std::atoi(argv[2]);
  if (!sink || port <= 0 || port > 65535) {
    std::fprintf(stderr, "relay_floor: bad port or sink URL\n");
    return 2;
  }
  // Without this, writing to a peer that has closed would kill the whole process; now the write
  // fails and only that stream ends.
  std::signal(SIGPIPE, SIG_IGN);
  const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lfd, 64) != 0) {
    std::perror("relay_floor: listen");
    return 1;
  }
  for (;;) {
    const int fd = ::accept(lfd, nullptr, nullptr);
    if (fd < 0) continue;
    // The thread gets its own copy of the sink address, and nothing joins it.
    std::thread(serve_connection, fd, *sink).detach();
  }
}
