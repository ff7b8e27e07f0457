// Test signals and measurements: tones, speech-like signals, Goertzel power, WAV reading.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace halvo::recap::testing {

std::vector<std::int16_t> tone(double hz, double seconds, double amplitude,
                               std::uint32_t rate = 48000);
// A vowel-like signal: harmonics of a gliding pitch under a syllable envelope, plus a little noise.
std::vector<float> speech_like(std::size_t samples, double pitch_hz, unsigned seed,
                               double amplitude);
// Relative power of `hz` in the signal (normalised by the signal's length).
double goertzel(std::span<const std::int16_t> x, double hz, std::uint32_t rate = 48000);
double energy(std::span<const float> x);

struct WavInfo {
  std::uint16_t format = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  std::uint32_t riff_size = 0, data_size = 0;
  std::vector<std::int16_t> samples;
};
std::optional<WavInfo> read_wav(const std::filesystem::path& p);

// Writes raw little-endian samples to a file (for players).
void write_raw(const std::filesystem::path& p, std::span<const std::int16_t> s);

}  // namespace halvo::recap::testing
