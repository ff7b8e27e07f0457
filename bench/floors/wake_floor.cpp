// The floor of wake_bench: the wake-word recogniser layer alone (vexo_wake_recognizer) on the
// same audio as the backend, fed as the backend feeds it (8000-byte chunks), the audio arriving
// at real time in the interface's 640-byte blocks.
//   wake_floor latency <pcm> <threshold> <word_end_byte> <rounds>
//       per round, a fresh recogniser: milliseconds from the block holding the word's last
//       sample to the word heard (negative when heard before it)
//   wake_floor cpu <pcm> <threshold> <seconds>
//       the file looped at real time: "cpu_ms <n> wall_ms <n> wakes <n>"
//   wake_floor rates <threshold> <pcm>...
//       each file alone on a fresh recogniser, one second of silence after: "<file> <0|1>"
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "vexo/voice/wake_recognizer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kBlock = 640;   // 20 ms
constexpr std::size_t kChunk = 8000;  // 250 ms, as the engine feeds it

std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::unique_ptr<vexo::voice::WakeRecognizer> recogniser(double t) {
  return vexo::voice::make_wake_recognizer(vexo::voice::kWakeModelDir, {"halvo"},
                                           vexo::voice::keyphrase_threshold(t));
}

double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Feeds `pcm` at real time; calls heard(at) for each word heard. Stops at `until` when set.
template <class F>
void paced(const std::string& pcm, vexo::voice::WakeRecognizer& r, Clock::time_point start, F heard) {
  std::string buffer;
  for (std::size_t at = 0; at < pcm.size(); at += kBlock) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * (at / kBlock)));
    buffer.append(pcm, at, kBlock);
    while (buffer.size() >= kChunk) {
      const bool ended = r.accept_waveform(std::string_view(buffer).substr(0, kChunk));
      buffer.erase(0, kChunk);
      if (ended && r.final_text() != "[unk]") {
        heard(at);
        buffer.clear();
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "latency" && argc == 6) {
    const std::string pcm = read_all(argv[2]);
    const double t = std::atof(argv[3]);
    const std::size_t word_end = std::strtoul(argv[4], nullptr, 10);
    const int rounds = std::atoi(argv[5]);
    for (int i = 0; i < rounds; ++i) {
      auto r = recogniser(t);
      const auto start = Clock::now();
      const auto end_block = start + std::chrono::milliseconds(20 * (word_end / kBlock));
      double ms = 1e9;
      paced(pcm, *r, start, [&](std::size_t) {
        if (ms == 1e9) ms = std::chrono::duration<double, std::milli>(Clock::now() - end_block).count();
      });
      std::printf("%.3f\n", ms);
      std::fflush(stdout);
    }
    return 0;
  }
  if (mode == "cpu" && argc == 5) {
    const std::string pcm = read_all(argv[2]);
    auto r = recogniser(std::atof(argv[3]));
    const double seconds = std::atof(argv[4]);
    const auto start = Clock::now();
    const double cpu0 = cpu_ms();
    int wakes = 0;
    std::string looped;
    const std::size_t want = static_cast<std::size_t>(seconds * 32000);
    while (looped.size() < want) looped += pcm;
    looped.resize(want);
    paced(looped, *r, start, [&](std::size_t) { ++wakes; });
    std::printf("cpu_ms %.1f wall_ms %.1f wakes %d\n", cpu_ms() - cpu0,
                std::chrono::duration<double, std::milli>(Clock::now() - start).count(), wakes);
    return 0;
  }
  if (mode == "rates" && argc >= 4) {
    const double t = std::atof(argv[2]);
    for (int i = 3; i < argc; ++i) {
      auto r = recogniser(t);
      std::string pcm = read_all(argv[i]) + std::string(32000, '\0');
      int heard = 0;
      for (std::size_t at = 0; at + kChunk <= pcm.size(); at += kChunk)
        if (r->accept_waveform(std::string_view(pcm).substr(at, kChunk)) && r->final_text() != "[unk]") heard = 1;
      std::printf("%s %d\n", argv[i], heard);
    }
    return 0;
  }
  std::fprintf(stderr, "usage: wake_floor latency|cpu|rates ...\n");
  return 2;
}
