// json.cpp: the one place that knows the JSON library.
#include "base/json.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <unordered_map>

#include "base/format.h"

namespace vantoric::base {

namespace {

// nlohmann escapes only what JSON requires; the HTML-safe forms are added after, which is
// exact because these bytes occur only inside strings.
std::string stringText(const std::string& s) {
  // The replace handler turns bytes that are not UTF-8 into U+FFFD, where the default handler
  // would throw.
  std::string raw = nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); i++) {
    char c = raw[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
             (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Appends v to out in the container's own key order. A negative indent selects the compact form;
// otherwise depth times indent gives the spaces at the start of a line. It calls itself for each
// nested level.
template <class J>
void write(const J& v, int indent, int depth, std::string& out) {
  auto newline = [&](int d) {
    if (indent < 0) return;
    out += '\n';
    out.append(static_cast<size_t>(d * indent), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        out += stringText(it.key());
        out += indent < 0 ? ":" : ": ";
        write(it.value(), indent, depth + 1, out);
      }
      newline(depth);
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        write(e, indent, depth + 1, out);
      }
      newline(depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      out += stringText(v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::number_float: {
      // A whole float loses its fraction here: 3.0 is written as 3 and reads back as an integer.
      double d = v.template get<double>();
      // NaN and infinities have no JSON form.
      out += std::isfinite(d) ? FormatFloat(d) : "null";
      return;
    }
    default:
      out += v.dump();
  }
}

template <class J>
std::string compact(const J& v) {
  std::string out;
  write(v, -1, 0, out);
  return out;
}

template <class J>
std::string indented(const J& v) {
  std::string out;
  write(v, 2, 0, out);
  out += '\n';
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

std::string JSONCompact(const Json& v) { return compact(v); }
std::string JSONCompact(const OJson& v) { return compact(v); }
std::string JSONIndent(const Json& v) { return indented(v); }
std::string JSONIndent(const OJson& v) { return indented(v); }

// The two types keep members differently, so the value is converted by way of its text. dump runs
// with its strict default here and throws on strings that are not UTF-8.
OJson ToOrdered(const Json& v) { return OJson::parse(v.dump()); }

// Sorts the top level alone; nested objects keep their order, and a value that is not an object
// comes back unchanged.
OJson SortKeys(const OJson& obj) {
  if (!obj.is_object()) return obj;
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  OJson out = OJson::object();
  for (const auto& k : keys) out[k] = obj.at(k);
  return out;
}

namespace {

std::string decoderMessage(const std::string& what) {
  // nlohmann prefixes "[json.exception.parse_error.101] "; the id means nothing to a reader.
  if (auto p = what.find("] "); p != std::string::npos && what.rfind("[json.exception", 0) == 0)
    return what.substr(p + 2);
  return what;
}

// Builds the value from the decoder's events. Each object keeps an index of its keys, so a
// member costs the same however many came before it, and nothing is ever walked recursively.
class builder : public nlohmann::json_sax<OJson> {
 public:
  explicit builder(const JSONLimits& lim) : lim_(lim) {}

  bool null() override { return add(OJson()); }
  bool boolean(bool v) override { return add(OJson(v)); }
  bool number_integer(number_integer_t v) override { return add(OJson(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(OJson(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add(OJson(v)); }
  bool string(string_t& v) override { return add(OJson(std::move(v))); }
  bool binary(binary_t&) override { return false; }  // not in JSON text
  bool start_object(std::size_t) override { return open(OJson::object()); }
  bool start_array(std::size_t) override { return open(OJson::array()); }
  // The name waits in its own container until the value is complete. A nested object opens another
  // container, so it cannot overwrite the name its parent is holding.
  bool key(string_t& k) override {
    open_.back().key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    if (!err_) err_ = Error::New(decoderMessage(e.what()));
    return false;
  }

  OJson root;
  Error err_;

 private:
  struct container {
    OJson v;
    std::unordered_map<std::string, size_t> index;  // an object's keys and their places
    std::string key;                                // an object's member being read
  };

  // The false returned here travels back through the event method to the decoder, which then
  // stops.
  bool refuse(Error e) {
    err_ = std::move(e);
    return false;
  }
  // Counts a container once, when it opens, and each plain value once; keys are not counted. So
  // [1,2] counts as 3, and exactly lim_.values values are allowed.
  bool count() {
    if (++values_ > lim_.values) return refuse(Errorf("more than %d values", lim_.values));
    return true;
  }
  bool open(OJson v) {
    if (!count()) return false;
    // Tested before the push, so a depth limit of 2 allows [[1]] and refuses [[[1]]].
    if (open_.size() >= size_t(lim_.depth))
      return refuse(Errorf("nested deeper than %d", lim_.depth));
    open_.push_back({std::move(v), {}, {}});
    return true;
  }
  // Takes the finished container off the stack first, so that place puts it into its parent or, at
  // the outermost level, into root. It skips count because open has already counted it.
  bool close() {
    OJson v = std::move(open_.back().v);
    open_.pop_back();
    return place(std::move(v));
  }
  bool add(OJson v) { return count() && place(std::move(v)); }
  bool place(OJson v) {
    if (open_.empty()) {
      root = std::move(v);
      return true;
    }
    container& c = open_.back();
    if (c.v.is_array()) {
      auto& arr = c.v.get_ref<OJson::array_t&>();
      if (arr.size() >= lim_.elements)
        return refuse(Errorf("more than %d elements in an array", lim_.elements));
      arr.push_back(std::move(v));
      return true;
    }
    // The map's own emplace looks for the key first; the index does that instead.
    auto& obj = static_cast<OJson::object_t::Container&>(c.v.get_ref<OJson::object_t&>());
    // A repeated key keeps its first position and takes the last value: {"a":1,"b":2,"a":3} gives
    // a 3, then b 2. It adds no member, so it is handled before the limit test.
    if (auto it = c.index.find(c.key); it != c.index.end()) {
      obj[it->second].second = std::move(v);
      return true;
    }
    if (obj.size() >= lim_.members)
      return refuse(Errorf("more than %d members in an object", lim_.members));
    // Must come before the append: the size is still the new member's position, and the key is
    // copied here before the next line moves it away.
    c.index.emplace(c.key, obj.size());
    obj.emplace_back(std::move(c.key), std::move(v));
    return true;
  }

  // Held by reference, so the limits must outlive the builder.
  const JSONLimits& lim_;
  std::vector<container> open_;
  size_t values_ = 0;
};

// Digits past what a double holds only cost the decoder time (a megabyte of them, tens of
// milliseconds), so longer number texts are refused before it starts.
constexpr size_t maxNumberText = 512;

// Looks for an unbroken run of number characters outside strings. It checks length, not syntax: a
// run of 512 passes and 513 is refused.
bool hasLongNumber(std::string_view text) {
  size_t run = 0;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '"') {
      // Skip the string: its end is the next quote after an even run of backslashes.
      for (;;) {
        const void* q = std::memchr(text.data() + i + 1, '"', text.size() - i - 1);
        // An unterminated string is left for the decoder to report.
        if (!q) return false;
        i = size_t(static_cast<const char*>(q) - text.data());
        size_t slashes = 0;
        while (text[i - 1 - slashes] == '\\') slashes++;
        // In "a\\" the two backslashes escape each other, so the quote ends the string; after a
        // single one the quote is part of the text and the search goes on. Counting backwards
        // stops at the opening quote at the latest.
        if (slashes % 2 == 0) break;
      }
      run = 0;
    } else if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
      if (++run > maxNumberText) return true;
    } else {
      run = 0;
    }
  }
  return false;
}

}  // namespace

Result<OJson> ParseJSON(std::string_view text, const JSONLimits& lim) {
  if (hasLongNumber(text)) return {{}, Errorf("a number longer than %d characters", maxNumberText)};
  builder b(lim);
  bool ok = false;
  try {
    ok = OJson::sax_parse(text.begin(), text.end(), &b);
  } catch (const nlohmann::json::exception& e) {
    // Keeps a more specific error that the builder has already recorded.
    if (!b.err_) b.err_ = Error::New(decoderMessage(e.what()));
  } catch (const std::bad_alloc&) {
    b.err_ = Error::New("out of memory");
  }
  // On failure the half-built root is not returned. The general message covers a stop for which no
  // event left an error.
  if (!ok) return {{}, b.err_ ? b.err_ : Error::New("not JSON")};
  return {std::move(b.root), {}};
}

// Ignores case, and the last match wins: for "name", {"Name":1,"name":2} gives 2. The pointer
// leads into obj, so it is good only while obj lives and is not changed.
const OJson* Field(const OJson& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const OJson* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFold(it.key(), key)) found = &it.value();
  }
  return found;
}

std::string JSONReader::sub(std::string_view key) const {
  return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

// Treats null like a missing field, so the readers built on it leave the caller's default in place
// for both.
const OJson* JSONReader::get(std::string_view key) const {
  const OJson* f = Field(v_, key);
  return (f && !f->is_null()) ? f : nullptr;
}

bool JSONReader::has(std::string_view key) const { return get(key) != nullptr; }

void JSONReader::fail(std::string_view key) {
  // An empty key blames the value this reader stands on instead of one of its fields.
  if (!*err_) *err_ = Errorf("%s: wrong type", key.empty() ? path_ : sub(key));
}

bool JSONReader::expectObject() {
  if (v_.is_object()) return true;
  if (!*err_) *err_ = Errorf("%s: wrong type", path_.empty() ? std::string("value") : path_);
  return false;
}

void JSONReader::str(std::string_view key, std::string& dst) {
  if (auto* f = get(key)) {
    if (f->is_string()) dst = f->get<std::string>();
    else fail(key);
  }
}

void JSONReader::boolean(std::string_view key, bool& dst) {
  if (auto* f = get(key)) {
    if (f->is_boolean()) dst = f->get<bool>();
    else fail(key);
  }
}

void JSONReader::integer(std::string_view key, int64_t& dst) {
  if (auto* f = get(key)) {
    if (f->is_number_integer()) {
      // Values above INT64_MAX arrive as unsigned and are refused, as the conversion would turn
      // them negative.
      if (f->is_number_unsigned() && f->get<uint64_t>() > uint64_t(INT64_MAX)) fail(key);
      else dst = f->get<int64_t>();
    } else if (f->is_number_float()) {
      // A whole number written with a fraction or exponent still counts.
      double d = f->get<double>();
      if (d == static_cast<double>(static_cast<int64_t>(d)) && d > -9.2e18 && d < 9.2e18)
        dst = static_cast<int64_t>(d);
      else fail(key);
    } else {
      fail(key);
    }
  }
}

void JSONReader::integer(std::string_view key, int& dst) {
  // Starting from the current value means that a missing, null or mistyped field leaves v in range
  // and dst as it was.
  int64_t v = dst;
  integer(key, v);
  if (v < INT32_MIN || v > INT32_MAX) fail(key);
  else dst = static_cast<int>(v);
}

void JSONReader::number(std::string_view key, double& dst) {
  if (auto* f = get(key)) {
    // Integers are accepted as well and converted to double.
    if (f->is_number()) dst = f->get<double>();
    else fail(key);
  }
}

void JSONReader::strings(std::string_view key, std::vector<std::string>& dst) {
  // Uses Field rather than get because null has a meaning of its own here: it empties the list,
  // while a missing field leaves it alone.
  auto* f = Field(v_, key);
  if (!f) return;
  if (f->is_null()) {
    dst.clear();
    return;
  }
  if (!f->is_array()) return fail(key);
  // Collected aside, so one element of the wrong type leaves dst untouched.
  std::vector<std::string> out;
  for (const auto& e : *f) {
    if (!e.is_string()) return fail(key);
    out.push_back(e.get<std::string>());
  }
  dst = std::move(out);
}

void JSONReader::object(std::string_view key, const std::function<void(JSONReader&)>& f) {
  auto* v = get(key);
  if (!v) return;
  if (!v->is_object()) return fail(key);
  // The child extends the path and shares the error slot, so a bad field is reported in full, as
  // in "server.port: wrong type".
  JSONReader r(*v, sub(key), err_);
  f(r);
}

void JSONReader::array(std::string_view key, const std::function<void(JSONReader&)>& f) {
  auto* v = get(key);
  if (!v) return;
  if (!v->is_array()) return fail(key);
  for (size_t i = 0; i < v->size(); i++) {
    // The position becomes part of the path, as in "items.0". Elements are not checked for type: a
    // callback that needs objects must call expectObject, because fields looked up in anything
    // else just seem to be missing.
    JSONReader r((*v)[i], sub(key) + "." + std::to_string(i), err_);
    f(r);
  }
}

}  // namespace vantoric::base
