// text.h: small text helpers: white space, UTF-8 decoding and encoding, and Unicode checks on
// the fields people type (names, places).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantoric::base {

// The ASCII white space of the C locale's isspace: blank, tab, line feed, vertical tab, form
// feed, carriage return.
inline constexpr std::string_view ASCIISpace = " \t\n\v\f\r";
bool IsASCIISpace(char c);
// s without the leading and trailing bytes that are in set. Callers that trim only some
// white space (HTTP's blanks and tabs) pass their own set.
std::string_view Trim(std::string_view s, std::string_view set = ASCIISpace);
// The runs of s between ASCII white space, in order; none for a blank s.
std::vector<std::string_view> Fields(std::string_view s);

// The length (1 to 4) of the valid UTF-8 sequence at the front of s, with its code point in
// *r; 0 when s is empty or starts with no valid sequence: a stray continuation byte, a lead
// byte without enough continuation bytes, an overlong form, a surrogate, or a value beyond
// U+10FFFF. *r is left alone then. What to do with an invalid byte is the caller's choice.
size_t DecodeRune(std::string_view s, char32_t* r);
// Appends the UTF-8 form of the code point c (which must be at most U+10FFFF) to out.
void AppendUTF8(std::string& out, char32_t c);
// The code points of s; false when s is not valid UTF-8.
bool DecodeUTF8(std::string_view s, std::u32string* out);
// A letter, mark, number, punctuation or symbol, or the ASCII space. Other spaces, controls,
// format characters, private-use and unassigned code points are not printable.
bool IsPrintable(char32_t c);
// The system's own tables: whether c is graphic and not a space (text_linux.cpp,
// text_windows.cpp). IsPrintable decides the characters these tables get wrong first.
bool SystemGraphic(char32_t c);
// Valid UTF-8 of min to max code points, every one printable.
bool PrintableRunes(std::string_view s, size_t min, size_t max);

}  // namespace vantoric::base
