// The e-mail channel's sends against Python's smtplib doing the same exchange with the same SMTP
// peer (tests/fakes/messaging/smtp_peer.py on aiosmtpd: STARTTLS and AUTH required), in the same
// run: 50 sends of 20 KB each through the channel's send, then the reference's 50, twice,
// alternating. Goal: p50 within 1.1x of the reference's.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "loop_bench.h"
#include "process/spawn.h"
#include "vexo/channels/messaging/adapters.h"
#include "vexo/config/settings.h"

namespace fs = std::filesystem;

namespace {

constexpr int kSends = 50;
constexpr std::size_t kSize = 20 * 1024;
const char* const kUser = "zarel@halvo.example";
const char* const kPassword = "s3cret";
const char* const kTo = "ana@x.example";

// Reads one byte at a time so that nothing after the newline is taken from the pipe. At the end of
// input or on an error it returns what it has, possibly an empty string.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

std::vector<double> ours(int count) {
  std::string body;
  while (body.size() < kSize) body += "Bonjour, voici le rapport. ";
  // The sentence has 27 bytes, so 759 copies make 20,493, cut here to exactly 20,480. It is plain
  // ASCII, so the cut cannot split a character.
  body.resize(kSize);
  // One channel serves all the sends of a round, and making it is not timed.
  auto channel = vexo::messaging::make_email_channel();
  std::vector<double> seconds;
  for (int i = 0; i < count; ++i) {
    const auto t = std::chrono::steady_clock::now();
    bench::run(channel->send(kTo, body, {}));
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
  }
  return seconds;
}

std::vector<double> reference(int port, const fs::path& ca, int count) {
  // The script gets the same account, recipient, number of sends and body size as ours(). It
  // prints one duration in seconds per line.
  const std::string cmd = "/usr/bin/python3 " HALVO_BENCH_REFERENCE_DIR "/smtp_reference.py localhost " +
                          std::to_string(port) + " '" + ca.string() + "' " + kUser + " " + kPassword + " " + kTo +
                          " " + std::to_string(count) + " " + std::to_string(kSize);
  FILE* p = ::popen(cmd.c_str(), "r");
  std::vector<double> seconds;
  char buf[256];
  while (p && std::fgets(buf, sizeof buf, p)) seconds.push_back(std::strtod(buf, nullptr));
  // An exit status other than 0 discards the times already read, so main() sees an empty result
  // and not a partial one.
  if (!p || ::pclose(p) != 0) return {};
  return seconds;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("messaging-email-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  halvo::process::Spec spec;
  spec.argv = {"/usr/bin/python3", HALVO_BENCH_FAKES_DIR "/messaging/smtp_peer.py", "--dir", dir.string()};
  spec.env = halvo::process::Environment::current();
  spec.out = halvo::process::Stream::pipe();
  spec.err = halvo::process::Stream::null();
  auto peer = halvo::process::spawn(spec);
  // Blocks until the peer prints its first line or ends, so nothing is sent before the port is
  // known.
  const std::string first = read_line(peer.out.get());
  // rfind from position 0 tests for the prefix, which is 10 characters long: "SMTP_PORT=8025"
  // gives 8025. Any other line gives 0 and is reported as a failed start.
  const int port = first.rfind("SMTP_PORT=", 0) == 0 ? std::atoi(first.c_str() + 10) : 0;
  int status = 0;
  if (port <= 0) {
    std::printf("SMTP peer: did not start (%s)\n", first.c_str());
    status = 1;
  } else {
    ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
    // Changed in place before ours() makes its channel. SSL_CERT_FILE, set just above, is where
    // OpenSSL looks for the authorities it accepts, here the peer's own.
    auto& s = vexo::config::settings();
    s.SMTP_HOST = "localhost";
    s.SMTP_PORT = port;
    s.SMTP_USER = kUser;
    s.SMTP_PASSWORD = kPassword;
    std::vector<double> mine, theirs;
    // Two rounds of 25 sends per side give the 50. Taking turns spreads a change in the machine's
    // load over both.
    for (int round = 0; round < 2 && status == 0; ++round) {
      try {
        for (double x : ours(kSends / 2)) mine.push_back(x);
      } catch (const std::exception& e) {
        std::printf("channel send failed: %s\n", e.what());
        status = 1;
        break;
      }
      const auto r = reference(port, dir / "ca.pem", kSends / 2);
      if (r.empty()) {
        std::printf("reference smtplib: did not run\n");
        status = 1;
        break;
      }
      theirs.insert(theirs.end(), r.begin(), r.end());
    }
    if (status == 0) {
      const double o = bench::pct(mine, 0.5), t = bench::pct(theirs, 0.5);
      std::printf("e-mail, %d sends of %zu KB (STARTTLS, AUTH): p50 %.2f ms, smtplib %.2f ms, ratio %.2f (goal <= 1.1): %s\n",
                  kSends, kSize / 1024, o * 1e3, t * 1e3, o / t, o <= 1.1 * t ? "met" : "MISSED");
    }
  }
  ::kill(-peer.pid, SIGTERM);
  ::kill(peer.pid, SIGTERM);
  ::waitpid(peer.pid, nullptr, 0);
  // Done after waitpid(), when the peer can no longer write into the folder.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
