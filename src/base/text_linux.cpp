// text_linux.cpp: the C library's Unicode tables.
#include <locale.h>
#include <wctype.h>

#include "base/text.h"

namespace vantoric::base {

bool SystemGraphic(char32_t c) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return c < 0x7F;
  auto w = static_cast<wint_t>(c);
  return iswgraph_l(w, utf8) && !iswspace_l(w, utf8);
}

}  // namespace vantoric::base
