/*
 * Names a platform: fixed strings for macOS and Windows, otherwise the running kernel's own name,
 * with "linux" when `uname` gives none.
 */
#include "vexo/automation/platform.h"

#include <sys/utsname.h>

#include "text/text.h"

namespace vexo::automation {

std::string platform_name(Platform p) {
  switch (p) {
    case Platform::macos:
      return "darwin";
    case Platform::windows:
      return "windows";
    case Platform::linux:
      break;
  }
  struct utsname u {};
  if (::uname(&u) == 0 && u.sysname[0] != '\0') return halvo::text::ascii_lower(u.sysname);
  return "linux";
}

}  // namespace vexo::automation
