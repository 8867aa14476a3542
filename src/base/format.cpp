// format.cpp: printf-like formatting with the verbs the program's messages use: %s %d %q %v %w %x
// %X %f %g %t %c %%, flags "-+0 ", width, precision and %[n]verb.
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/text.h"

namespace vantoric::base {

namespace {

// A width or prec of -1 means none was given, which differs from an explicit 0.
struct verbSpec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1, prec = -1;
};

std::string pad(std::string s, const verbSpec& sp, bool numeric) {
  // Width counts bytes, which is enough for the program's ASCII tables.
  if (sp.width < 0 || static_cast<int>(s.size()) >= sp.width) return s;
  size_t n = sp.width - s.size();
  // Tested before zero, so "-" wins when both flags are given: zeros on the right would change a
  // number's value.
  if (sp.minus) return s + std::string(n, ' ');
  if (sp.zero && numeric) {
    // Zeros go after the sign: "-5" in width 4 becomes "-005".
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    s.insert(at, n, '0');
    return s;
  }
  return std::string(n, ' ') + s;
}

std::string intText(const FmtArg& a, int base, bool upper, const verbSpec& sp) {
  bool neg = a.kind == FmtArg::Kind::Int && a.i < 0;
  // The magnitude is taken in unsigned arithmetic, because negating the lowest int64_t as a signed
  // value would overflow.
  uint64_t v = a.kind == FmtArg::Kind::Int ? (neg ? uint64_t(0) - uint64_t(a.i) : uint64_t(a.i))
                                           : a.u;
  char buf[72];
  auto res = std::to_chars(buf, buf + sizeof buf, v, base);
  std::string s(buf, res.ptr);
  if (upper)
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // For integers the precision is a minimum count of digits. It is applied before the prefix and
  // sign, so they don't count towards it: -5 with "%.3d" gives "-005".
  if (sp.prec >= 0 && static_cast<int>(s.size()) < sp.prec) s.insert(0, sp.prec - s.size(), '0');
  if (sp.sharp && base == 16) s = (upper ? "0X" : "0x") + s;
  if (neg) s = "-" + s;
  else if (sp.plus) s = "+" + s;
  else if (sp.space) s = " " + s;
  return s;
}

std::string hexOf(std::string_view s, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string floatText(double v, char verb, const verbSpec& sp) {
  // These cases use the shortest exact form; a precision given with %v has no effect on a float.
  if (verb == 'v' || (verb == 'g' && sp.prec < 0)) {
    std::string s = FormatFloat(v);
    if (sp.plus && v >= 0) s = "+" + s;
    return s;
  }
  char fmt[16];
  // Assembles a printf format of its own: plus, precision 2 and verb 'f' give "%+.2f". Without a
  // precision it uses 6, as printf does.
  std::snprintf(fmt, sizeof fmt, "%%%s.%d%c", sp.plus ? "+" : "", sp.prec < 0 ? 6 : sp.prec, verb);
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

std::string badVerb(char verb, const FmtArg& a) {
  (void)a;
  return std::string("%!") + verb + "(BADTYPE)";
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  static const char* hex = "0123456789abcdef";
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    size_t n = DecodeRune(s.substr(i), &r);
    // A length of 0 marks a byte that does not decode. That one byte is escaped, for example as
    // \xff, and decoding resumes at the next.
    if (n == 0) {
      auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      i++;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          out += hex[r >> 4];
          out += hex[r & 15];
        } else if ((r >= 0x80 && r < 0xA0) || r == 0xAD || r == 0xFEFF || r == 0x2028 ||
                   r == 0x2029) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(r));
          out += buf;
        } else {
          // Other characters are copied as their original bytes, so non-ASCII text stays readable.
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  double a = std::fabs(v);
  // Zero is named separately because it lies below the lower bound and would otherwise get an
  // exponent. Without a precision argument, to_chars writes the fewest digits that read back to
  // the same value.
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  }
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  // Exponent without leading zeros: e-07 -> e-7, e+21 stays.
  auto e = s.find('e');
  if (e != std::string::npos && e + 2 < s.size()) {
    // Steps over the "e" and the sign to the first exponent digit; the loop below keeps at least
    // one digit.
    size_t d = e + 2;
    while (d + 1 < s.size() && s[d] == '0') s.erase(d, 1);
  }
  return s;
}

std::string vformat(std::string_view f, const std::vector<FmtArg>& args, Error* wrapped) {
  std::string out;
  // Index of the next argument. Verbs and "*" advance it and %[n] moves it, so a plain verb after
  // "%[2]d" takes the third argument.
  size_t argi = 0;
  for (size_t i = 0; i < f.size(); i++) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (f[i] == '%') {
      out += '%';
      continue;
    }
    verbSpec sp;
    for (; i < f.size(); i++) {
      char fl = f[i];
      if (fl == '-') sp.minus = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == '0') sp.zero = true;
      else if (fl == ' ') sp.space = true;
      else if (fl == '#') sp.sharp = true;
      else break;
    }
    // Reads a width or a precision, leaving -1 when there are no digits. A "*" takes its number
    // from the arguments before the verb takes its own: "%*d" with 5 and 42 gives 42 in width 5.
    // That argument must be a signed integer, as only the i field is read.
    auto number = [&](int* dst) {
      if (i < f.size() && f[i] == '*') {
        if (argi < args.size()) *dst = static_cast<int>(args[argi++].i);
        i++;
        return;
      }
      int v = -1;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') v = (v < 0 ? 0 : v * 10) + (f[i++] - '0');
      *dst = v;
    };
    // The index goes after the flags and before the width and counts from 1, so "%[2]s" sets argi
    // to 1. The brackets must hold plain digits, which are not checked.
    if (i < f.size() && f[i] == '[') {
      size_t close = f.find(']', i);
      if (close != std::string_view::npos) {
        int idx = 0;
        for (size_t k = i + 1; k < close; k++) idx = idx * 10 + (f[k] - '0');
        argi = idx > 0 ? idx - 1 : 0;
        i = close + 1;
      }
    }
    number(&sp.width);
    if (i < f.size() && f[i] == '.') {
      i++;
      number(&sp.prec);
      // A bare dot means precision 0, so "%.f" prints no decimals.
      if (sp.prec < 0) sp.prec = 0;
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i];
    if (argi >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    using K = FmtArg::Kind;
    std::string s;
    bool numeric = false;
    switch (verb) {
      case 'v':
      case 's':
      case 'w':
        switch (a.kind) {
          case K::Str: s = a.str; break;
          case K::Int:
          case K::Uint: s = intText(a, 10, false, sp), numeric = true; break;
          case K::Float: s = floatText(a.f, 'v', sp), numeric = true; break;
          case K::Bool: s = a.b ? "true" : "false"; break;
          case K::Err: s = a.err ? a.err.Text() : "<nil>"; break;
          case K::Dur: s = FormatDuration(a.dur); break;
          case K::Char: s = std::string(1, static_cast<char>(a.i)); break;
        }
        // Precision shortens text for %s alone and counts bytes, as width does.
        if (verb == 's' && sp.prec >= 0 && static_cast<int>(s.size()) > sp.prec) s.resize(sp.prec);
        // Keeps the first non-empty error given to %w; later ones are printed but not linked.
        if (verb == 'w' && wrapped && a.kind == K::Err && !*wrapped) *wrapped = a.err;
        break;
      case 'q':
        if (a.kind == K::Err) s = Quote(a.err.Text());
        else if (a.kind == K::Str) s = Quote(a.str);
        else if (a.kind == K::Char) s = "'" + std::string(1, static_cast<char>(a.i)) + "'";
        else s = badVerb(verb, a);
        break;
      case 'd':
        if (a.kind == K::Int || a.kind == K::Uint || a.kind == K::Char) {
          // A char holds its code in the i field, so a copy relabelled as Int lets intText print
          // it: 'A' gives 65.
          FmtArg b = a;
          if (a.kind == K::Char) b.kind = K::Int;
          s = intText(b, 10, false, sp), numeric = true;
        } else if (a.kind == K::Dur) {
          // Prints the bare tick count of Duration, without a unit.
          s = std::to_string(a.dur.count()), numeric = true;
        } else {
          s = badVerb(verb, a);
        }
        break;
      case 'x':
      case 'X':
        if (a.kind == K::Int || a.kind == K::Uint || a.kind == K::Char) {
          FmtArg b = a;
          if (a.kind == K::Char) b.kind = K::Int;
          s = intText(b, 16, verb == 'X', sp), numeric = true;
        } else if (a.kind == K::Str) {
          // Text is shown as two hex digits for each byte: "AZ" gives "415a".
          s = hexOf(a.str, verb == 'X');
        } else {
          s = badVerb(verb, a);
        }
        break;
      case 'o':
        if (a.kind == K::Int || a.kind == K::Uint) s = intText(a, 8, false, sp), numeric = true;
        else s = badVerb(verb, a);
        break;
      case 'f':
      case 'e':
      case 'g':
        if (a.kind == K::Float) s = floatText(a.f, verb, sp), numeric = true;
        else if (a.kind == K::Int) s = floatText(static_cast<double>(a.i), verb, sp), numeric = true;
        else if (a.kind == K::Uint) s = floatText(static_cast<double>(a.u), verb, sp), numeric = true;
        else s = badVerb(verb, a);
        break;
      case 't':
        s = a.kind == K::Bool ? (a.b ? "true" : "false") : badVerb(verb, a);
        break;
      case 'c':
        s = (a.kind == K::Char || a.kind == K::Int) ? std::string(1, static_cast<char>(a.i))
                                                     : badVerb(verb, a);
        break;
      default:
        s = std::string("%!") + verb + "(BADVERB)";
    }
    // The numeric flag keeps zero padding away from text, so "%05s" pads with spaces.
    out += pad(std::move(s), sp, numeric);
  }
  return out;
}

}  // namespace vantoric::base
