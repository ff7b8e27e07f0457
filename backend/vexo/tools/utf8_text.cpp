/*
 * Lower-cases UTF-8 text by decoding it to code points, mapping each one and encoding the result
 * again.
 */
#include "vexo/tools/utf8_text.h"

#include <locale.h>
#include <wctype.h>

namespace vexo::tools::utf8 {

std::string lower(std::string_view s) {
  // Built once on first use and kept for the life of the process, so the mapping does not depend
  // on the global locale.
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::u32string cps = utils::utf8_decode(s);
  for (char32_t& cp : cps) {
    // ASCII is mapped by hand and so works even if the locale could not be created; other
    // characters then stay as they are.
    if (cp < 0x80) {
      if (cp >= U'A' && cp <= U'Z') cp += 32;
    } else if (loc) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    }
  }
  return utils::utf8_encode(cps);
}

}  // namespace vexo::tools::utf8
