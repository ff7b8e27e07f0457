// CPU time of the capture pipeline per minute of audio, against the echo canceller alone on the
// same audio, run flat out and woken once per 10 ms frame as the mixer is. The pipeline is
// everything after the devices: the sources' conversions (the ALSA data callback's
// mono/resample/quantise, parec's byte decoding), the mixer with the echo canceller, the WAV
// file, and both stream clients sending to a local WebSocket sink that runs in a child process
// (so its CPU is not counted). Audio is fed ten times faster than real time.
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "recap/aec.h"
#include "recap/log.h"
#include "recap/mic.h"
#include "recap/mixer.h"
#include "recap/pulse_loopback.h"
#include "recap/streamer.h"
#include "recap/wav.h"

using namespace halvo::recap;

namespace {

// The figures are printed as per minute of audio without any scaling, so this has to stay 60 for
// that wording to hold.
constexpr int kSeconds = 60;
// Samples per channel: 48000 * 60 = 2,880,000, which is 6000 frames of 480.
constexpr std::size_t kN = 48000 * kSeconds;
// A 10 ms frame falls due every 1 ms, so a paced pass over the minute takes about 6 s of wall
// time.
constexpr int kSpeedUp = 10;
// Odd, so that element kRounds / 2 of the sorted results (index 2 of 5) is the true median.
constexpr int kRounds = 5;

// Builds a voice as a buzz of harmonics plus filtered noise under a syllable-like envelope. The
// seed drives the noise and also shifts the phase of both slow modulations, so two seeds give
// voices whose bursts do not line up, and the same seed repeats the same signal.
std::vector<float> speech_like(std::size_t n, double pitch, unsigned seed, double amp) {
  std::vector<float> out(n);
  std::mt19937 rng(seed);
  std::normal_distribution<double> nd(0, 1);
  double ph = 0, lp = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double t = i / 48000.0;
    // The phase is accumulated rather than computed from t, so the moving pitch causes no jumps in
    // the wave. The pitch swings by 15% either way: 140 Hz runs between 119 and 161 Hz.
    ph += 2 * M_PI * pitch * (1 + 0.15 * std::sin(2 * M_PI * 0.7 * t + seed)) / 48000;
    double s = 0;
    for (int h = 1; h <= 12; ++h) s += std::sin(h * ph) / h;
    lp = 0.9 * lp + 0.1 * nd(rng);
    // The negative half of the sine is cut to zero, which leaves about 161 ms of silence in each
    // 323 ms cycle; squaring makes the onsets gentle.
    double env = std::pow(std::max(0.0, std::sin(2 * M_PI * 3.1 * t + seed)), 2);
    out[i] = static_cast<float>(amp * env * (0.24 * s + 0.3 * lp));
  }
  return out;
}

// User plus system time of all threads in this process, so the mixer and stream threads are
// counted wherever they run.
double process_cpu_ms() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

long voluntary_switches() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_nvcsw;
}

// Covers the calling thread only: both readings of a difference must be taken on the same thread.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// A WebSocket sink: answers the handshake and discards everything. Runs in a forked child.
[[noreturn]] void sink_process(int listen_fd) {
  // A stream client keeps its connection open, so each one gets its own thread and the loop can go
  // on to accept the next. main ends this process with SIGKILL.
  for (;;) {
    int c = accept(listen_fd, nullptr, nullptr);
    if (c < 0) _exit(0);
    std::thread([c] {
      std::string req;
      char buf[65536];
      // The request may arrive in pieces, so it is collected until the blank line that ends the
      // headers.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) {
          close(c);
          return;
        }
        req.append(buf, static_cast<std::size_t>(n));
      }
      // The handshake reply is the Base64 of the SHA-1 of the client's key followed by the fixed
      // WebSocket GUID. 19 is the length of the header name with its colon and space.
      auto k = req.find("Sec-WebSocket-Key: ");
      std::string key =
          req.substr(k + 19, req.find("\r\n", k) - k - 19) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
      unsigned char d[SHA_DIGEST_LENGTH];
      SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), d);
      unsigned char b64[64];
      int len = EVP_EncodeBlock(b64, d, sizeof d);
      std::string resp =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(len)) + "\r\n\r\n";
      if (write(c, resp.data(), resp.size()) < 0) {
      }
      // Draining keeps the socket buffers from filling up, which would stall the clients' sends
      // and distort the measurement.
      while (read(c, buf, sizeof buf) > 0) {
      }
      close(c);
    }).detach();
  }
}

// Both signals are 48 kHz: `far` is mono with kN samples, `mic_stereo` is interleaved left and
// right with 2 * kN.
struct Audio {
  std::vector<std::int16_t> far, mic_stereo;
};

Audio make_audio() {
  auto far = speech_like(kN, 140, 1, 0.5), near = speech_like(kN, 210, 7, 0.3);
  Audio a;
  a.far.resize(kN);
  a.mic_stereo.resize(2 * kN);
  for (std::size_t i = 0; i < kN; ++i) {
    a.far[i] = static_cast<std::int16_t>(far[i] * 32767);
    // The microphone hears the near voice plus the far one at a fifth of its level, 3840 samples
    // (80 ms) late; the first 3840 samples have no echo yet. Both channels get the same value, so
    // canceller_alone can read just the left one.
    float m = near[i] + (i >= 3840 ? 0.2f * far[i - 3840] : 0.0f);
    a.mic_stereo[2 * i] = a.mic_stereo[2 * i + 1] = static_cast<std::int16_t>(m * 32767);
  }
  return a;
}

// The canceller alone over the audio; `paced`: woken once per 10 ms microphone frame at the
// pipeline's pace, as the mixer's passes are (the floor of the mixer thread, whose passes the
// microphone's frames pace).
double canceller_alone(const Audio& a, bool paced) {
  auto ec = EchoCanceller::create(true);
  if (!ec) {
    std::fprintf(stderr, "%s\n", ec.error().c_str());
    std::exit(1);
  }
  // Read after the canceller exists, so its creation is not part of the figure.
  const double t0 = thread_cpu_ms();
  const auto start = std::chrono::steady_clock::now();
  std::array<std::int16_t, kAecFrame> r{}, c{};
  for (std::size_t f = 0; f + kAecFrame <= kN; f += kAecFrame) {
    std::copy_n(a.far.begin() + static_cast<long>(f), kAecFrame, r.begin());
    for (std::size_t i = 0; i < kAecFrame; ++i) c[i] = a.mic_stereo[2 * (f + i)];
    ec.value()->process_frame(r, c);
    if (paced) {
      // The deadline is counted from `start`, not from the last wake-up, so lateness does not add
      // up. Frame 0 is due at 10000 * 1 / 10 = 1000 us.
      std::this_thread::sleep_until(
          start + std::chrono::microseconds(10000 * (f / kAecFrame + 1) / kSpeedUp));
    }
  }
  return thread_cpu_ms() - t0;
}

// `total` is the whole process, `feed` and `mixer` one thread each; main takes what is left over
// as the stream threads' share.
struct Split {
  double total = 0, feed = 0, mixer = 0;
  long switches = 0;
};

// What waking one thread per 10 ms of audio costs on this machine when the thread does nothing:
// the floor under each source, the mixer and every stream thread.
double paced_wakeups() {
  const double t0 = thread_cpu_ms();
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t f = 0; f * 480 < kN; ++f)
    std::this_thread::sleep_until(start + std::chrono::microseconds(10000 * (f + 1) / kSpeedUp));
  return thread_cpu_ms() - t0;
}

// Runs one round: this thread plays both devices, a second one runs the mixer, and the streamer
// sends to the sink on `port`. The shutdown order at the end matters, because each stage feeds the
// next.
Split pipeline(const Audio& a, int port, const std::filesystem::path& dir) {
  std::filesystem::remove(dir / "bench.wav");
  auto wav = WavWriter::create(dir / "bench.wav");
  auto [mic_tx, mic_rx] = make_channel<Frame>();
  auto [sys_tx, sys_rx] = make_channel<Frame>();
  auto streamer = RecapStreamer::start(
      stream_url(static_cast<std::uint16_t>(port), "mic", "bench", "en", "t"),
      stream_url(static_cast<std::uint16_t>(port), "system", "bench", "en", "t"), nullptr);
  const double t0 = process_cpu_ms();
  const long s0 = voluntary_switches();
  // The receivers and the WAV writer move into the mixer's input; the feeding side keeps only the
  // two senders.
  MixerIo io{std::move(mic_rx),
             std::move(sys_rx),
             streamer.value()->mic_sender(),
             streamer.value()->sys_sender(),
             nullptr,
             std::move(wav.value()),
             std::make_shared<std::atomic<bool>>(false),
             true};
  double mixer_ms = 0;
  // The thread clock has to be read inside this thread. `mixer_ms` is written through a reference
  // and may be read only after the join. The lambda is mutable so that it can move its own `io`
  // out.
  std::thread mixer([io = std::move(io), &mixer_ms]() mutable {
    pthread_setname_np(pthread_self(), "bench-mixer");
    const double m0 = thread_cpu_ms();
    (void)spawn_mixer(std::move(io));
    mixer_ms = thread_cpu_ms() - m0;
  });
  const double f0 = thread_cpu_ms();

  // 10 ms microphone buffers (stereo, as a device gives them) and 20 ms parec reads.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::uint8_t> bytes(1920);
  for (std::size_t f = 0; f * 480 < kN; ++f) {
    const std::int16_t* m = a.mic_stereo.data() + 2 * 480 * f;
    (void)mic_tx.send(to_frame(to_mono(std::span<const std::int16_t>(m, 960), 2), 48000, 48000));
    // A system read spans two microphone frames, so it goes out on every odd one: f = 1 sends far
    // samples 0 to 959, f = 3 the next 960.
    if (f % 2 == 1) {
      const std::int16_t* s = a.far.data() + 480 * (f - 1);
      for (std::size_t i = 0; i < 960; ++i) {
        // Low byte first, through an unsigned type so that the shift brings in no sign bits: -2 is
        // 0xFFFE and becomes FE FF.
        bytes[2 * i] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(s[i]) & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(s[i]) >> 8);
      }
      (void)sys_tx.send(decode_s16le(bytes));
    }
    std::this_thread::sleep_until(start + std::chrono::microseconds(10000 * (f + 1) / kSpeedUp));
  }
  const double feed_ms = thread_cpu_ms() - f0;
  // Dropping the senders is the only sign given here that the audio has ended, so it must come
  // before the join.
  mic_tx.reset();
  sys_tx.reset();
  mixer.join();
  // Finished after the mixer, which still holds senders into the streamer until it is done, and
  // before the final CPU reading, so that the last sends are counted.
  streamer.value()->finish();
  return Split{process_cpu_ms() - t0, feed_ms, mixer_ms, voluntary_switches() - s0};
}

}  // namespace

int main() {
  // Without this, a write to a connection the other side has closed would kill the process. The
  // forked sink inherits the setting.
  std::signal(SIGPIPE, SIG_IGN);
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t alen = sizeof addr;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &alen);
  // Port 0 lets the kernel choose, and getsockname tells which. Listening before the fork means
  // that connections queue up even if the child has not reached accept yet.
  listen(lfd, 16);
  const int port = ntohs(addr.sin_port);
  // Forked before any other thread starts, since a child gets a copy of the forking thread only.
  pid_t child = fork();
  if (child == 0) sink_process(lfd);
  close(lfd);

  set_log_sink([](std::string_view) {});
  char tmpl[] = "/tmp/capture-bench-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  const Audio audio = make_audio();
  std::vector<double> alone, paced, wakes;
  std::vector<Split> whole;
  // The four measurements take turns within a round, so a slow change in the machine's load
  // touches them all.
  for (int r = 0; r < kRounds; ++r) {
    alone.push_back(canceller_alone(audio, false));
    paced.push_back(canceller_alone(audio, true));
    whole.push_back(pipeline(audio, port, dir));
    wakes.push_back(paced_wakeups());
  }
  std::sort(alone.begin(), alone.end());
  std::sort(wakes.begin(), wakes.end());
  std::sort(paced.begin(), paced.end());
  // Whole rounds are sorted by their total, so the printed parts come from one and the same round
  // and add up to its total.
  std::sort(whole.begin(), whole.end(),
            [](const Split& x, const Split& y) { return x.total < y.total; });
  const double a = alone[kRounds / 2];
  const Split& m = whole[kRounds / 2];
  const double w = m.total;
  std::printf("capture_bench: per minute of audio (median of %d)\n", kRounds);
  std::printf("  echo canceller alone: %.0f ms CPU\n", a);
  std::printf("  whole pipeline:       %.0f ms CPU (%.2f%% of one core)\n", w,
              100.0 * w / (kSeconds * 1000.0));
  std::printf("    sources' conversions %.0f ms, mixer thread %.0f ms, stream threads %.0f ms\n",
              m.feed, m.mixer, w - m.feed - m.mixer);
  std::printf("    %ld voluntary context switches\n", m.switches);
  const double wk = wakes[kRounds / 2];
  // kN / 480 is 6000 wake-ups, so 60 ms of CPU would be 10 us each.
  std::printf("  one idle thread woken per 10 ms of audio: %.0f ms CPU (%.0f us per wake-up)\n", wk,
              1000.0 * wk / (kN / 480.0));
  const double p = paced[kRounds / 2];
  std::printf("  echo canceller woken per 10 ms frame (the mixer thread's floor): %.0f ms CPU;"
              " mixer thread / that: %.2f\n", p, m.mixer / p);
  std::printf("  ratio pipeline/canceller: %.2f (goal <= 1.50)\n", w / a);
  // The sink loops on accept and does not end by itself; waitpid then reaps it.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
