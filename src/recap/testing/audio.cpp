/*
 * Generates repeatable test signals and measures recorded ones by power, energy or WAV fields.
 * Signals depend on their arguments alone, so equal arguments give equal samples in one build. The
 * WAV reader takes samples up to the end of the file, whatever the header counts, which lets a
 * test compare the two.
 */
#include "audio.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

namespace halvo::recap::testing {

std::vector<std::int16_t> tone(double hz, double seconds, double amplitude, std::uint32_t rate) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Full scale is amplitude 1, where peaks reach 32767; a larger amplitude would leave the
    // 16-bit range.
    out[i] = static_cast<std::int16_t>(
        std::lround(amplitude * 32767.0 * std::sin(2 * M_PI * hz * i / rate)));
  }
  return out;
}

std::vector<float> speech_like(std::size_t n, double pitch, unsigned seed, double amp) {
  std::vector<float> out(n);
  std::mt19937 rng(seed);
  std::normal_distribution<double> nd(0, 1);
  double ph = 0, lp = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double t = i / 48000.0;
    double f0 = pitch * (1 + 0.15 * std::sin(2 * M_PI * 0.7 * t + seed));
    // Summing the phase step by step keeps the momentary pitch equal to f0 while it glides by up
    // to 15 % either way.
    ph += 2 * M_PI * f0 / 48000;
    double s = 0;
    for (int h = 1; h <= 12; ++h) s += std::sin(h * ph) / h;
    lp = 0.9 * lp + 0.1 * nd(rng);
    // Negative half-cycles are cut to zero, so about half of each 3.1 Hz cycle is silence.
    double env = std::pow(std::max(0.0, std::sin(2 * M_PI * 3.1 * t + seed)), 2);
    out[i] = static_cast<float>(amp * env * (0.24 * s + 0.3 * lp));
  }
  return out;
}

double goertzel(std::span<const std::int16_t> x, double hz, std::uint32_t rate) {
  if (x.empty()) return 0;
  const double w = 2 * M_PI * hz / rate, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (auto v : x) {
    double s0 = v / 32768.0 + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double p = s1 * s1 + s2 * s2 - c * s1 * s2;
  // Dividing by the squared length takes the duration out of the result: a sine of amplitude 0.5
  // gives about 0.5² / 4 = 0.0625.
  return p / (static_cast<double>(x.size()) * x.size());
}

double energy(std::span<const float> x) {
  double e = 0;
  for (float v : x) e += static_cast<double>(v) * v;
  return e;
}

std::optional<WavInfo> read_wav(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(f)), {});
  if (b.size() < 44 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(&b[8], "WAVE", 4) != 0)
    return std::nullopt;
  auto u16 = [&](std::size_t o) {
    // The casts stop a byte such as 0xFF from being sign-extended into the upper bits.
    return static_cast<std::uint16_t>((std::uint8_t)b[o] | (std::uint8_t)b[o + 1] << 8);
  };
  auto u32 = [&](std::size_t o) { return static_cast<std::uint32_t>(u16(o) | u16(o + 2) << 16); };
  WavInfo w;
  w.riff_size = u32(4);
  w.format = u16(20);
  w.channels = u16(22);
  w.rate = u32(24);
  w.bits = u16(34);
  if (std::memcmp(&b[36], "data", 4) != 0) return std::nullopt;
  w.data_size = u32(40);
  for (std::size_t o = 44; o + 1 < b.size(); o += 2)
    w.samples.push_back(static_cast<std::int16_t>(u16(o)));
  return w;
}

void write_raw(const std::filesystem::path& p, std::span<const std::int16_t> s) {
  std::ofstream f(p, std::ios::binary);
  for (auto v : s) {
    auto u = static_cast<std::uint16_t>(v);
    char c[2] = {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
    f.write(c, 2);
  }
}

}  // namespace halvo::recap::testing
