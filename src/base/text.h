// text.h: Unicode checks on UTF-8 text for the fields people type (names, places).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantoric::base {

// The code points of s; false when s is not valid UTF-8.
bool DecodeUTF8(std::string_view s, std::u32string* out);
// A letter, mark, number, punctuation or symbol, or the ASCII space. Other spaces, controls,
// format characters, private-use and unassigned code points are not printable.
bool IsPrintable(char32_t c);
// Valid UTF-8 of min to max code points, every one printable.
bool PrintableRunes(std::string_view s, size_t min, size_t max);

}  // namespace vantoric::base
