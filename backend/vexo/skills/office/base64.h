// Base64 of the DevTools messages (bodies and printed PDF files).
#pragma once

#include <string>
#include <string_view>

namespace vexo::office {

std::string base64_encode(std::string_view bytes);
// Decodes standard Base64 (padding optional); std::invalid_argument for anything else.
std::string base64_decode(std::string_view text);

}  // namespace vexo::office
