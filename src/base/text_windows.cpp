// text_windows.cpp: Windows' own character tables, which cover the Basic Multilingual Plane;
// characters beyond it (outside private use, which is refused before) count as graphic.
#include "base/sys_windows.h"
#include "base/text.h"

namespace vantoric::base {

bool SystemGraphic(char32_t c) {
  if (c > 0xFFFF) return c <= 0x10FFFF;
  wchar_t w = wchar_t(c);
  WORD type = 0;
  if (!GetStringTypeW(CT_CTYPE1, &w, 1, &type)) return c < 0x7F;
  return (type & C1_DEFINED) && !(type & (C1_SPACE | C1_CNTRL));
}

}  // namespace vantoric::base
