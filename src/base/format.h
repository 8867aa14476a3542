// format.h: printf-like formatting with the verbs the program's messages use:
// %s %d %q %v %w %x %X %f %g %t %c %%, flags "-+0 ", width, precision and %[n]verb.
// %q quotes a text in double quotes with backslash escapes; %v of a Duration is "1m30s";
// %v of a bool is true/false; %w prints an error and Errorf keeps it reachable.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace vantoric::base {

// One formatting argument; built implicitly from the types the program prints.
class FmtArg {
 public:
  enum class Kind { Str, Int, Uint, Float, Bool, Err, Dur, Char };
  FmtArg(const std::string& s) : kind(Kind::Str), str(s) {}
  FmtArg(std::string_view s) : kind(Kind::Str), str(s) {}
  FmtArg(const char* s) : kind(Kind::Str), str(s ? s : "") {}
  FmtArg(char c) : kind(Kind::Char), i(static_cast<unsigned char>(c)) {}
  FmtArg(bool b) : kind(Kind::Bool), b(b) {}
  template <std::signed_integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, bool>)
  FmtArg(T v) : kind(Kind::Int), i(v) {}
  template <std::unsigned_integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  FmtArg(T v) : kind(Kind::Uint), u(v) {}
  FmtArg(double v) : kind(Kind::Float), f(v) {}
  FmtArg(float v) : kind(Kind::Float), f(v) {}
  FmtArg(const Error& e) : kind(Kind::Err), err(e) {}
  template <class Rep, class Period>
  FmtArg(std::chrono::duration<Rep, Period> d)
      : kind(Kind::Dur), dur(std::chrono::duration_cast<Duration>(d)) {}

  Kind kind;
  std::string str;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  Error err;
  Duration dur{};
};

// Formats with args; *wrapped (when given) gets the error of the first %w.
std::string vformat(std::string_view format, const std::vector<FmtArg>& args, Error* wrapped);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  return vformat(format, std::vector<FmtArg>{FmtArg(args)...}, nullptr);
}

// An error with the formatted text; the error given to %w stays reachable through Is and As.
template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  Error inner;
  std::string text = vformat(format, std::vector<FmtArg>{FmtArg(args)...}, &inner);
  if (inner) return Error::Wrap(std::move(text), std::move(inner));
  return Error::New(std::move(text));
}

// Go-style quoting: printable text as is, \" \\ \n \t and the like escaped, other control
// characters and bytes that are not UTF-8 as \x.. or \u.....
std::string Quote(std::string_view s);

// The shortest decimal form that reads back to the same double, without an exponent for
// 1e-6 <= |x| < 1e21 ("3", "0.000025", "100000000000000000000"), else "1e+21", "1e-7".
std::string FormatFloat(double v);

}  // namespace vantoric::base
