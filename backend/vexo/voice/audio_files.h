// Names of the dictation clips and speech files in AUDIO_DIR: the time of the Part's form plus
// eight random hex digits, so that two files of one second stay apart and no name can be
// guessed (the folder is served without the per-launch token).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace vexo::voice {

// Eight hex digits from the cryptographic random source.
std::string random_hex8();
// "<prefix>_<%Y%m%d_%H%M%S>_<8 hex>.<ext>", the time in UTC or in the machine's local zone.
std::string audio_file_name(std::string_view prefix, std::string_view ext, bool utc,
                            std::chrono::system_clock::time_point now);
// Writes `bytes` to a new file of that name in AUDIO_DIR (created with its parents); O_EXCL, a
// clash draws new digits. Throws std::runtime_error when it cannot write.
std::filesystem::path store_audio_file(std::string_view prefix, std::string_view ext, bool utc,
                                       std::string_view bytes);

}  // namespace vexo::voice
