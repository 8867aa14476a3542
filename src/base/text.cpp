#include "base/text.h"

#include <locale.h>
#include <wctype.h>

namespace vantoric::base {

bool DecodeUTF8(std::string_view s, std::u32string* out) {
  out->clear();
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    char32_t v, min;
    if (c < 0x80) n = 1, v = c, min = 0;
    else if ((c & 0xE0) == 0xC0) n = 2, v = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) n = 3, v = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) n = 4, v = c & 0x07, min = 0x10000;
    else return false;
    if (i + n > s.size()) return false;
    for (size_t k = 1; k < n; k++) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      v = (v << 6) | (cc & 0x3F);
    }
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
    out->push_back(v);
    i += n;
  }
  return true;
}

bool IsPrintable(char32_t c) {
  if (c == 0x20) return true;
  if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return false;
  // Format characters (category Cf) that the C library counts as graphic.
  if (c == 0xAD || c == 0x61C || (c >= 0x600 && c <= 0x605) || c == 0x6DD || c == 0x70F ||
      c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
      (c >= 0xE0000 && c <= 0xE0FFF))
    return false;
  // Spaces other than the ASCII one, which the C library counts as graphic but not as space.
  if (c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
      c == 0x202F || c == 0x205F || c == 0x3000)
    return false;
  // Private use.
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;
  // The C library's Unicode tables for the rest: graphic and not a space.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return c < 0x7F;
  auto w = static_cast<wint_t>(c);
  return iswgraph_l(w, utf8) && !iswspace_l(w, utf8);
}

bool PrintableRunes(std::string_view s, size_t min, size_t max) {
  std::u32string rs;
  if (!DecodeUTF8(s, &rs) || rs.size() < min || rs.size() > max) return false;
  for (char32_t c : rs)
    if (!IsPrintable(c)) return false;
  return true;
}

}  // namespace vantoric::base
