// The operating systems the automation tools know. The program takes the system it was built
// for; tests build the handler map, the tool catalogue and the permission routes of the others.
#pragma once

#include <string>

namespace vexo::automation {

enum class Platform { linux, macos, windows };

constexpr Platform current_platform() {
#if defined(__APPLE__)
  return Platform::macos;
#elif defined(_WIN32)
  return Platform::windows;
#else
  return Platform::linux;
#endif
}

// The system's name in lower case as the permission routes report it: "darwin", "windows", or
// the kernel's name (uname) on the others ("linux").
std::string platform_name(Platform p);

}  // namespace vexo::automation
