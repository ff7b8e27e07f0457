// RIFF WAVE writer for meeting recordings: PCM, mono, 16-bit, buffered. The header's sizes are
// brought up to date after every second of samples and by finalize(), so a recording whose
// program dies loses at most its last second; a writer released without finalize() finalises
// quietly.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "result.h"

namespace halvo::recap {

inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::size_t kWavHeaderBytes = 44;

class WavWriter {
 public:
  // Creates the file with mode 0600. An existing file that already holds samples is never
  // replaced; one that holds only a header (a start that failed after creating it) is.
  static Result<std::unique_ptr<WavWriter>> create(const std::filesystem::path& path,
                                                   std::uint32_t sample_rate = kSampleRate);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  Status write_sample(std::int16_t s);
  Status write(std::span<const std::int16_t> samples);
  // Flushes buffered samples and rewrites the header's sizes. Further writes fail.
  Status finalize();

  std::uint64_t samples_written() const { return samples_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  WavWriter(int fd, std::filesystem::path path, std::uint32_t rate);
  Status flush();
  // Writes the buffered samples and the header's sizes for them.
  Status checkpoint();

  int fd_;
  std::filesystem::path path_;
  std::uint32_t rate_;
  std::uint64_t samples_ = 0;
  std::uint64_t header_samples_ = 0;  // what the header on disk counts
  std::vector<std::uint8_t> buf_;
  bool finalized_ = false;
};

// A recording whose header counts fewer samples than the file holds (its program ended without
// finalising it) gets the header of what it holds; a trailing odd byte is not counted. True when
// the header was rewritten; a file that is no recording of ours fails and is left as it is.
Result<bool> repair_wav(const std::filesystem::path& path);

// The length in seconds of the audio a recording of ours holds, whether its header counts it
// all or not.
Result<double> recording_seconds(const std::filesystem::path& path);

// Repairs every .wav file of `dir`, each repair logged; a missing folder holds nothing to repair.
void repair_recordings(const std::filesystem::path& dir);

}  // namespace halvo::recap
