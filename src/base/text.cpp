// text.cpp: small text helpers: white space, UTF-8 decoding and encoding, and Unicode checks on the
// fields people type (names, places).
#include "base/text.h"


namespace vantoric::base {

bool IsASCIISpace(char c) { return c != '\0' && ASCIISpace.find(c) != std::string_view::npos; }

std::string_view Trim(std::string_view s, std::string_view set) {
  size_t b = s.find_first_not_of(set);
  if (b == std::string_view::npos) return {};
  // A kept byte exists here, so the second search succeeds: "  ab " gives b = 2, last = 3 and
  // length 2.
  return s.substr(b, s.find_last_not_of(set) - b + 1);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsASCIISpace(s[i])) i++;
    size_t start = i;
    while (i < s.size() && !IsASCIISpace(s[i])) i++;
    // Trailing white space leaves start at the end of s, which must not add an empty field.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

size_t DecodeRune(std::string_view s, char32_t* r) {
  if (s.empty()) return 0;
  // Unsigned, because a plain char may be negative and would then pass as ASCII below.
  auto c = static_cast<unsigned char>(s[0]);
  size_t n;
  // min is the smallest code point that needs n bytes. It exposes overlong forms: C0 80 decodes to
  // 0, below 0x80, and is refused.
  char32_t v, min;
  if (c < 0x80)
    n = 1, v = c, min = 0;
  else if ((c & 0xE0) == 0xC0)
    n = 2, v = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0)
    n = 3, v = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0)
    n = 4, v = c & 0x07, min = 0x10000;
  else
    return 0;
  if (n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    auto cc = static_cast<unsigned char>(s[k]);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    v = (v << 6) | (cc & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *r = v;
  return n;
}

void AppendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // The reverse of DecodeRune's shifts: 0x20AC gives E2, 82, AC. Surrogates are not checked
    // here, so DecodeRune would refuse their output.
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

bool DecodeUTF8(std::string_view s, std::u32string* out) {
  out->clear();
  while (!s.empty()) {
    char32_t r;
    size_t n = DecodeRune(s, &r);
    // s is not empty here, so 0 can only mean invalid bytes. out then holds the code points before
    // them.
    if (n == 0) return false;
    out->push_back(r);
    s.remove_prefix(n);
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
  // The system's Unicode tables for the rest: graphic and not a space.
  return SystemGraphic(c);
}

bool PrintableRunes(std::string_view s, size_t min, size_t max) {
  std::u32string rs;
  // The limits count code points, not bytes: a two-byte letter counts once, a separate combining
  // mark counts as one more. An empty s passes when min is 0.
  if (!DecodeUTF8(s, &rs) || rs.size() < min || rs.size() > max) return false;
  for (char32_t c : rs)
    if (!IsPrintable(c)) return false;
  return true;
}

}  // namespace vantoric::base
