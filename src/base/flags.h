// flags.h: the command-line flag parser every command uses. One or two dashes, a value after
// "=" or as the next word, switches turned on by their bare name or given =true/=false,
// durations with units. Parsing stops at the first word that is not a flag (a lone "-" is such
// a word) or after "--".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace vantoric {

class flagSet {
 public:
  explicit flagSet(std::string name) : name_(std::move(name)) {}

  // Each returns a pointer that holds the flag's value after parsing; it lives as long as the
  // set. def is the default; usage is kept but never printed.
  std::string* text(const std::string& name, std::string def, std::string usage);
  bool* boolean(const std::string& name, bool def, std::string usage);
  int64_t* integer(const std::string& name, int64_t def, std::string usage);
  base::Duration* duration(const std::string& name, base::Duration def, std::string usage);

  // Parses words; returns the words not consumed (from the first positional word on), or the
  // parser's message ("flag provided but not defined: -x", "flag needs an argument: -x",
  // "invalid value %q for flag -%s: %v", "invalid boolean value %q for -%s: %v",
  // "bad flag syntax: %s", "flag: help requested").
  base::Result<std::vector<std::string>> parse(const std::vector<std::string>& words);

  // Names of the flags given on the command line so far (even with their default value).
  const std::set<std::string>& given() const { return given_; }
  const std::string& name() const { return name_; }

 private:
  struct flag {
    enum class kind { text, boolean, integer, duration } k = kind::text;
    std::string usage;
    std::string s;
    bool b = false;
    int64_t i = 0;
    base::Duration d{};
  };
  base::Error set(flag& f, const std::string& name, const std::string& value);

  std::string name_;
  std::map<std::string, std::unique_ptr<flag>> flags_;
  std::set<std::string> given_;
};

// The error whose text is a usage message; anywhere in an error chain it makes the process
// exit with 2.
struct usageError {
  std::string msg;
  std::string text() const { return msg; }
};
base::Error newUsageError(std::string msg);

// Parses flags with fs and lets flags follow positional words: after each stop, one word is
// taken as positional and the rest parsed again. A parse error is a usageError with the
// parser's message.
base::Result<std::vector<std::string>> parseFlags(flagSet& fs, const std::vector<std::string>& args);

}  // namespace vantoric
