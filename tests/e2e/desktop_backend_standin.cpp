// A stand-in for the backend service in the desktop tests: it listens where the shell tells it
// to, answers GET / like the real health route, checks the per-launch token on every other
// path, answers CORS preflights for the desktop origins, and ends on SIGTERM.
//
// Test knobs (environment): STANDIN_PRINT_INVALID_UTF8=1 prints a line that is not UTF-8
// before the ready line; STANDIN_EXIT_AFTER_MS=n exits with code 1 after n ms;
// STANDIN_IGNORE_SIGTERM=1 survives SIGTERM.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "halvo_origins.h"

namespace {

// Set by the signal handler and polled by the loop in main; volatile sig_atomic_t is the type a
// handler may portably write.
volatile sig_atomic_t g_stop = 0;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The search runs on a lower-cased copy, but the value is cut from the original at the same
// offsets, so its case survives. The leading line break in the key keeps "Origin" from matching
// inside a longer header name. A missing header and an empty one both give "".
std::string header_value(const std::string& request, const std::string& name) {
  // Case-insensitive header lookup.
  std::string lower_req = request;
  for (auto& c : lower_req) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string key = "\r\n" + name + ":";
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto pos = lower_req.find(key);
  if (pos == std::string::npos) return "";
  pos += key.size();
  auto end = request.find("\r\n", pos);
  std::string v = request.substr(pos, end - pos);
  while (!v.empty() && v.front() == ' ') v.erase(v.begin());
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return v;
}

bool allowed_origin(const std::string& origin) {
  for (auto o : halvo::kDesktopOrigins) {
    if (origin == o) return true;
  }
  return false;
}

// Differences are gathered over the full length, so the time taken does not show where the first
// mismatch lies. Unequal lengths return early.
bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The origin is echoed because browsers refuse a wildcard on requests with credentials. An
// unlisted origin still gets the status and body, just without the CORS headers.
void reply(int fd, int status, const char* reason, const std::string& origin,
           const std::string& body, bool preflight = false) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  if (allowed_origin(origin)) {
    r += "Access-Control-Allow-Origin: " + origin +
         "\r\nAccess-Control-Allow-Credentials: true\r\nVary: Origin\r\n";
    if (preflight) {
      r += "Access-Control-Allow-Methods: GET, POST, PUT, PATCH, DELETE, OPTIONS\r\n";
      r += "Access-Control-Allow-Headers: Content-Type, Authorization, X-Halvo-Zadaz-Token\r\n";
    }
  }
  r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
       "\r\nConnection: close\r\n\r\n" + body;
  size_t off = 0;
  // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed connection
  // into an error return instead of a fatal SIGPIPE.
  while (off < r.size()) {
    ssize_t n = ::send(fd, r.data() + off, r.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Handles one request per connection and waits for the headers only, not for a body. Connections
// are served one at a time, so the two-second limit on each wait keeps a silent client from
// blocking the others.
void serve(int fd, const std::string& token) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) != 1) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
  }
  auto sp1 = req.find(' ');
  auto sp2 = req.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  std::string method = req.substr(0, sp1);
  std::string target = req.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string path = target.substr(0, target.find('?'));
  std::string origin = header_value(req, "Origin");
  // Must come before the token check: a browser's preflight does not carry the token header
  // itself.
  if (method == "OPTIONS") {
    reply(fd, 200, "OK", origin, "", true);
    return;
  }
  if (path == "/") {
    char when[64];
    std::time_t now = std::time(nullptr);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S+00:00", std::gmtime(&now));
    reply(fd, 200, "OK", origin,
          std::string(R"({"service":"Halvo Zadaz","version":"1.0.0","status":"healthy","time":")") +
              when + "\"}");
    return;
  }
  std::string given = header_value(req, std::string(halvo::kBackendTokenHeader));
  if (given.empty()) {
    auto q = target.find("token=");
    // For "/x?token=abc&y=1", q is 3 and '&' is at 12, so 12 - 3 - 6 = 3 characters are taken.
    // Without '&' the count is huge and substr stops at the end.
    if (q != std::string::npos) given = target.substr(q + 6, target.find('&', q) - q - 6);
  }
  if (!token.empty() && !same_secret(given, token)) {
    reply(fd, 401, "Unauthorized", origin, R"({"detail":"Invalid or missing backend token"})");
    return;
  }
  reply(fd, 200, "OK", origin, R"({"ok":true})");
}

}  // namespace

int main() {
  // Without line buffering, output to a pipe would sit in the buffer and the ready line would not
  // arrive while the process runs.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (env("STANDIN_IGNORE_SIGTERM") == "1") {
    ::signal(SIGTERM, SIG_IGN);
  } else {
    struct sigaction sa {};
    sa.sa_handler = [](int) { g_stop = 1; };
    ::sigaction(SIGTERM, &sa, nullptr);
  }
  // atoi gives 0 for an unset or non-numeric value, which selects the default port.
  int port = std::atoi(env("BACKEND_PORT").c_str());
  if (port <= 0) port = halvo::kDefaultBackendPort;
  std::string token = env("HALVO_PHONE_BACKEND_TOKEN");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    std::fprintf(stderr, "standin: cannot listen on %d: %s\n", port, std::strerror(errno));
    return 2;
  }
  if (env("STANDIN_PRINT_INVALID_UTF8") == "1") std::printf("bad \xff\xfe line\n");
  // Printed only after listen has succeeded, so whoever waits for this line can connect at once.
  std::printf("standin listening on 127.0.0.1:%d\n", port);
  std::fprintf(stderr, "standin token length %zu\n", token.size());
  long exit_after = std::atol(env("STANDIN_EXIT_AFTER_MS").c_str());
  auto started = std::chrono::steady_clock::now();
  while (!g_stop) {
    // Tested once per pass, so the exit may come some 100 ms late, or later while a request is
    // served. Unset gives 0, which turns it off.
    if (exit_after > 0 &&
        std::chrono::steady_clock::now() - started > std::chrono::milliseconds(exit_after)) {
      return 1;
    }
    pollfd p{fd, POLLIN, 0};
    // The 100 ms timeout brings the loop back to its stop and exit checks when no client connects;
    // a signal that interrupts poll does the same.
    if (::poll(&p, 1, 100) != 1) continue;
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    serve(c, token);
    ::close(c);
  }
  std::printf("standin stopping\n");
  return 0;
}
