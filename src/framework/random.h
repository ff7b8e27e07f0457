// Random texts for secrets of the program (a window's bridge nonce, the backend token).
#pragma once

#include <cstddef>
#include <string>

namespace halvo::fw {

// A fresh random hexadecimal text of 2 * bytes characters from the system's CSPRNG.
std::string random_hex(size_t bytes);

}  // namespace halvo::fw
