// json.h: the one place that knows the JSON library. Output follows the program's rules:
// compact on the wire, map-built objects (Json) with sorted keys, fixed records (OJson) in
// declared order, <, >, & and U+2028/9 escaped inside strings, doubles in their shortest form,
// state files indented by two spaces with one final line break. Input: keys match without
// regard to case (the last match wins), unknown keys are ignored, null reads as empty.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace vantoric::base {

using Json = nlohmann::json;           // objects keep keys sorted
using OJson = nlohmann::ordered_json;  // objects keep insertion order

std::string JSONCompact(const Json& v);
std::string JSONCompact(const OJson& v);
// Two-space indentation and a final line break: the form of state files.
std::string JSONIndent(const Json& v);
std::string JSONIndent(const OJson& v);

// A map-built value as an ordered one (its keys stay sorted), so it can hold fixed records.
OJson ToOrdered(const Json& v);
// obj with its own keys sorted, the values (records among them) left as they are.
OJson SortKeys(const OJson& obj);

// Bounds on one parsed text, so that text from outside costs time and memory in proportion to
// what it may legitimately hold: the parse stops at the first value past a bound. The defaults
// fit any request and any answer of a machine or device; keys are not counted as values.
struct JSONLimits {
  int depth = 32;          // arrays and objects inside one another
  size_t members = 1024;   // distinct keys of one object
  size_t elements = 4096;  // elements of one array
  size_t values = 32768;   // values of the whole text, arrays and objects included
};
// For the relay's own state files, which may hold a day of history for every machine.
inline constexpr JSONLimits fileJSONLimits{32, size_t(1) << 20, size_t(1) << 20, size_t(1) << 24};

// Parses text (keys in input order; of keys that are exactly equal the last value stands, in
// the first one's place) in time linear in its size. The error is the decoder's message, or
// "nested deeper than %d", "more than %d members in an object", "more than %d elements in an
// array", "more than %d values" for a text past lim, and "a number longer than 512 characters".
Result<OJson> ParseJSON(std::string_view text, const JSONLimits& lim = {});

// The member of obj whose key equals key ignoring ASCII case, the last one when several
// match; null when obj is not an object or has no such key.
const OJson* Field(const OJson& obj, std::string_view key);

// Reads typed fields from a decoded object and keeps the first problem as
// "<dotted path>: wrong type". Absent and null fields leave the destination alone.
class JSONReader {
 public:
  explicit JSONReader(const OJson& v, std::string path = "") : v_(v), path_(std::move(path)) {}

  void str(std::string_view key, std::string& dst);
  void boolean(std::string_view key, bool& dst);
  void integer(std::string_view key, int64_t& dst);
  void integer(std::string_view key, int& dst);
  void number(std::string_view key, double& dst);
  void strings(std::string_view key, std::vector<std::string>& dst);
  // Calls f with a reader on the member object (skipped when absent or null).
  void object(std::string_view key, const std::function<void(JSONReader&)>& f);
  // Calls f with a reader on each element of the member array.
  void array(std::string_view key, const std::function<void(JSONReader&)>& f);
  // True when the member is present and not null.
  bool has(std::string_view key) const;

  const OJson& value() const { return v_; }
  const std::string& path() const { return path_; }
  // The reader's own value must be an object; records the error when it is not.
  bool expectObject();
  void fail(std::string_view key);
  Error err() const { return *err_; }

 private:
  JSONReader(const OJson& v, std::string path, std::shared_ptr<Error> err)
      : v_(v), path_(std::move(path)), err_(std::move(err)) {}
  std::string sub(std::string_view key) const;
  const OJson* get(std::string_view key) const;

  const OJson& v_;
  std::string path_;
  std::shared_ptr<Error> err_ = std::make_shared<Error>();
};

}  // namespace vantoric::base
