// flags.cpp: the command-line flag parser every command uses.
#include "base/flags.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "base/format.h"

namespace vantoric {

using base::Error;
using base::Errorf;

namespace {

const Error errParse = Error::New("parse error");
const Error errRange = Error::New("value out of range");

base::Result<bool> parseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True")
    return {true, {}};
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False")
    return {false, {}};
  return {false, errParse};
}

// Integers as written in source code: an optional sign, then decimal, 0x hex, 0o or 0 octal,
// or 0b binary, with underscores allowed between digits of a prefixed number.
base::Result<int64_t> parseInt(std::string s) {
  bool neg = false;
  // One sign is taken off here; a second one, as in "--5", reaches the digit loop and fails there.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  // The length test keeps a lone "0" decimal. "0x1F" becomes "1F" in base 16, which is 31, and
  // "017" becomes "17" in base 8, which is 15.
  if (s.size() > 1 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') base = 16, s.erase(0, 2);
    else if (p == 'o') base = 8, s.erase(0, 2);
    else if (p == 'b') base = 2, s.erase(0, 2);
    else base = 8, s.erase(0, 1);
    std::string clean;
    for (size_t i = 0; i < s.size(); i++) {
      if (s[i] == '_') {
        if (i == 0 || i + 1 == s.size() || s[i + 1] == '_') return {0, errParse};
        continue;
      }
      clean += s[i];
    }
    s = clean;
  }
  if (s.empty()) return {0, errParse};
  unsigned long long v = 0;
  bool over = false;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return {0, errParse};
    if (d >= base) return {0, errParse};
    // Tests before multiplying, since unsigned arithmetic would wrap unnoticed. The scan goes on
    // after an overflow, so a bad character later in the text still gives errParse rather than
    // errRange.
    if (v > (std::numeric_limits<unsigned long long>::max() - d) / base) over = true;
    else v = v * base + d;
  }
  const auto lim = static_cast<unsigned long long>(std::numeric_limits<int64_t>::max());
  // The negative range reaches one further: 9223372036854775808 is accepted only with a minus
  // sign.
  if (over || v > lim + (neg ? 1 : 0)) return {0, errRange};
  // Negating while still unsigned avoids signed overflow for the lowest int64_t.
  return {neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v), {}};
}

}  // namespace

std::string* flagSet::text(const std::string& name, std::string def, std::string usage) {
  auto f = std::make_unique<flag>();
  f->k = flag::kind::text;
  f->usage = std::move(usage);
  f->s = std::move(def);
  // The flag lives on the heap, so this pointer stays good while the map grows. Register each name
  // once: a second registration replaces the flag and frees the value the first pointer refers to.
  auto* p = &f->s;
  flags_[name] = std::move(f);
  return p;
}

bool* flagSet::boolean(const std::string& name, bool def, std::string usage) {
  auto f = std::make_unique<flag>();
  f->k = flag::kind::boolean;
  f->usage = std::move(usage);
  f->b = def;
  auto* p = &f->b;
  flags_[name] = std::move(f);
  return p;
}

int64_t* flagSet::integer(const std::string& name, int64_t def, std::string usage) {
  auto f = std::make_unique<flag>();
  f->k = flag::kind::integer;
  f->usage = std::move(usage);
  f->i = def;
  auto* p = &f->i;
  flags_[name] = std::move(f);
  return p;
}

base::Duration* flagSet::duration(const std::string& name, base::Duration def, std::string usage) {
  auto f = std::make_unique<flag>();
  f->k = flag::kind::duration;
  f->usage = std::move(usage);
  f->d = def;
  auto* p = &f->d;
  flags_[name] = std::move(f);
  return p;
}

Error flagSet::set(flag& f, const std::string& name, const std::string& value) {
  switch (f.k) {
    case flag::kind::text:
      f.s = value;
      return {};
    case flag::kind::boolean: {
      auto [b, err] = parseBool(value);
      if (err) return Errorf("invalid boolean value %q for -%s: %v", value, name, err);
      f.b = b;
      return {};
    }
    case flag::kind::integer: {
      auto [v, err] = parseInt(value);
      if (err) return Errorf("invalid value %q for flag -%s: %v", value, name, err);
      f.i = v;
      return {};
    }
    case flag::kind::duration: {
      auto [d, err] = base::ParseDuration(value);
      // The duration parser's own message is dropped in favour of the general "parse error" text.
      if (err) return Errorf("invalid value %q for flag -%s: %v", value, name, errParse);
      f.d = d;
      return {};
    }
  }
  return {};
}

base::Result<std::vector<std::string>> flagSet::parse(const std::vector<std::string>& words) {
  size_t i = 0;
  while (i < words.size()) {
    const std::string& s = words[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags
        i++;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return {{}, Errorf("bad flag syntax: %s", s)};
    i++;
    bool hasValue = false;
    std::string value;
    // Splits at the first "=", so "-a=b=c" gives a the value "b=c". "-a=" gives an empty value and
    // does not take the next word.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // A set that registers its own "help" or "h" flag never gets here for that name.
      if (name == "help" || name == "h") return {{}, Error::New("flag: help requested")};
      return {{}, Errorf("flag provided but not defined: -%s", name)};
    }
    flag& f = *it->second;
    // A switch does not take the next word: "-v false" turns v on and leaves "false" as the first
    // positional word.
    if (f.k == flag::kind::boolean) {
      if (Error err = set(f, name, hasValue ? value : "true")) return {{}, err};
    } else {
      // The next word is taken whatever it looks like, so "-n -5" sets n to -5.
      if (!hasValue && i < words.size()) {
        value = words[i++];
        hasValue = true;
      }
      if (!hasValue) return {{}, Errorf("flag needs an argument: -%s", name)};
      if (Error err = set(f, name, value)) return {{}, err};
    }
    given_.insert(name);
  }
  return {std::vector<std::string>(words.begin() + static_cast<long>(i), words.end()), {}};
}

Error newUsageError(std::string msg) { return Error::Of(usageError{std::move(msg)}); }

base::Result<std::vector<std::string>> parseFlags(flagSet& fs,
                                                  const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  std::vector<std::string> rest = args;
  for (;;) {
    auto [left, err] = fs.parse(rest);
    if (err) return {{}, newUsageError(err.Text())};
    if (left.empty()) return {positional, {}};
    // Each pass that gets here removes one word, so the loop ends. For "a -n 5 b" the first pass
    // stops at "a", the second reads -n and stops at "b".
    positional.push_back(left[0]);
    rest.assign(left.begin() + 1, left.end());
  }
}

}  // namespace vantoric
