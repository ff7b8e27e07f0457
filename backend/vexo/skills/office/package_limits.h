// The bounds of reading an Office package that comes from outside.
#pragma once

#include <cstddef>

namespace vexo::office {

inline constexpr std::size_t kMaxZipEntries = 10'000;
inline constexpr std::size_t kMaxPartBytes = 32u << 20;      // one part, uncompressed
inline constexpr std::size_t kMaxPackageBytes = 256u << 20;  // every part read, in all

}  // namespace vexo::office
