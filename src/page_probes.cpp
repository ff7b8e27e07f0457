/*
 * With HALVO_PAGE_PROBES defined, reads probe settings from the environment on each call;
 * otherwise compiles stubs that report no scripts and no mock devices.
 */
#include "page_probes.h"

#ifdef HALVO_PAGE_PROBES
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#endif

namespace halvo::shell {

#ifdef HALVO_PAGE_PROBES
std::vector<std::string> page_probe_scripts() {
  std::vector<std::string> out;
  const char* list = std::getenv("HALVO_PHONE_TEST_PAGE_SCRIPTS");
  std::string_view rest = list ? list : "";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    // For "a.js:b.js" colon is 4; without a colon, npos makes substr take the whole remainder.
    std::string file(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A missing, unreadable or empty file yields no text and is skipped without an error.
    if (!text.empty()) out.push_back(std::move(text));
  }
  return out;
}
bool page_probes_built() { return true; }
bool mock_capture_devices() {
  const char* v = std::getenv("HALVO_PHONE_TEST_MOCK_CAPTURE");
  return v && std::string_view(v) == "1";
}
#else
std::vector<std::string> page_probe_scripts() { return {}; }
bool page_probes_built() { return false; }
bool mock_capture_devices() { return false; }
#endif

}  // namespace halvo::shell
