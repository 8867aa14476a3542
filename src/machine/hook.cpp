// hook.cpp: the Claude Code hook recorder.
#include "machine/hook.h"

#include <chrono>
#include <cstdlib>
#include <type_traits>

#include "base/file.h"
#include "base/format.h"
#include "base/text.h"

namespace vantoric {

namespace {

constexpr size_t maxHookInput = 4194304;
constexpr size_t maxSessionIDBytes = 128;

// Takes exactly n decimal digits at pos, with no sign or space allowed. After false, v may be
// unset or hold part of the number.
bool digits(std::string_view s, size_t pos, size_t n, int& v) {
  if (pos + n > s.size()) return false;
  v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return true;
}

// An event not named here counts as working, so a new kind needs a line only when it means idle or
// waiting.
std::string stateFor(const std::string& event) {
  if (event == "Stop") return "idle";
  if (event == "Notification" || event == "PermissionRequest") return "waiting";
  return "working";
}

void recordHook(std::istream& in, const std::string& dir, const std::function<base::Time()>& now) {
  if (dir.empty()) return;
  std::string input;
  char buf[65536];
  while (input.size() < maxHookInput && in) {
    in.read(buf, static_cast<std::streamsize>(std::min(sizeof buf, maxHookInput - input.size())));
    input.append(buf, static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return;

  // Claude Code's own input on this machine: a tool's answer may list many files.
  auto [v, err] = base::ParseJSON(input, base::fileJSONLimits);
  if (err || !v.is_object()) return;
  base::JSONReader r(v);
  Session s;
  r.str("session_id", s.sessionID);
  r.str("cwd", s.cwd);
  r.str("hook_event_name", s.hookEventName);
  r.str("notification_type", s.notificationType);
  r.str("message", s.message);
  r.str("tool_name", s.toolName);
  r.str("last_assistant_message", s.lastAssistantMessage);
  if (const base::OJson* ti = base::Field(v, "tool_input")) s.toolInput = *ti;
  if (r.err()) return;

  auto name = sessionFile(s.sessionID);
  if (!name) return;
  if (s.hookEventName == "SessionEnd") {
    // A session that never wrote a file has nothing to remove.
    (void)base::RemoveFile(base::JoinPath(dir, *name));
    return;
  }
  s.state = stateFor(s.hookEventName);
  s.updatedAt = now ? now() : std::chrono::system_clock::now();
  if (s.state != "waiting") {
    s.toolName.clear();
    s.toolInput = nullptr;
  } else if (s.toolName.empty() && s.toolInput.is_null()) {
    // A notification that follows a permission request keeps the tool the request was about.
    if (auto prev = readSession(dir, *name); prev && prev->state == "waiting") {
      s.toolName = prev->toolName;
      s.toolInput = prev->toolInput;
    }
  }
  base::Error werr = writeSession(dir, *name, base::JSONCompact(sessionJSON(s)));
  // Not reported: the hook's contract is to print nothing and exit 0 whatever happens, its
  // output belongs to the assistant, and the next event writes the record again.
  (void)werr;
}

}  // namespace

// Serves both the record file and the output of claude --json, so a change here alters both. Empty
// optional fields are left out, while the id, event name, state and time are written even when
// empty.
base::OJson sessionJSON(const Session& s) {
  base::OJson j = base::OJson::object();
  auto opt = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  j["session_id"] = s.sessionID;
  opt("cwd", s.cwd);
  j["hook_event_name"] = s.hookEventName;
  j["state"] = s.state;
  opt("notification_type", s.notificationType);
  opt("message", s.message);
  opt("tool_name", s.toolName);
  if (!s.toolInput.is_null()) j["tool_input"] = s.toolInput;
  opt("last_assistant_message", s.lastAssistantMessage);
  j["updated_at"] = formatRFC3339(s.updatedAt);
  return j;
}

std::optional<Session> decodeSession(std::string_view text) {
  auto [v, err] = base::ParseJSON(text, base::fileJSONLimits);
  if (err || !v.is_object()) return std::nullopt;
  base::JSONReader r(v);
  Session s;
  std::string updated;
  r.str("session_id", s.sessionID);
  r.str("cwd", s.cwd);
  r.str("hook_event_name", s.hookEventName);
  r.str("state", s.state);
  r.str("notification_type", s.notificationType);
  r.str("message", s.message);
  r.str("tool_name", s.toolName);
  r.str("last_assistant_message", s.lastAssistantMessage);
  r.str("updated_at", updated);
  if (r.err()) return std::nullopt;
  if (const base::OJson* ti = base::Field(v, "tool_input")) s.toolInput = *ti;
  auto t = parseRFC3339(updated);
  if (!t) return std::nullopt;
  s.updatedAt = *t;
  return s;
}

std::string formatRFC3339(base::Time t) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  auto days = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{std::chrono::sys_days(days)};
  int64_t tod = (secs - days).count();
  std::string out = base::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", int(ymd.year()),
                                  unsigned(ymd.month()), unsigned(ymd.day()), tod / 3600,
                                  tod / 60 % 60, tod % 60);
  if (nanos != 0) {
    std::string frac = base::Sprintf("%09d", nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  return out + "Z";
}

std::optional<base::Time> parseRFC3339(std::string_view s) {
  // 2006-01-02T15:04:05[.999999999](Z|+07:00)
  int year, mon, day, hour, min, sec;
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mon) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, min) || s[16] != ':' ||
      !digits(s, 17, 2, sec))
    return std::nullopt;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    size_t n = i - start;
    if (n == 0 || n > 9) return std::nullopt;
    for (size_t k = 0; k < 9; k++) nanos = nanos * 10 + (k < n ? s[start + k] - '0' : 0);
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !digits(s, i + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  static const int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (mon < 1 || mon > 12 || day < 1 || day > monthDays[mon - 1] ||
      (mon == 2 && day == 29 && !leap) || hour > 23 || min > 59 || sec > 59)
    return std::nullopt;
  std::chrono::sys_days date{std::chrono::year(year) / std::chrono::month(unsigned(mon)) /
                            std::chrono::day(unsigned(day))};
  int64_t unix = int64_t(date.time_since_epoch().count()) * 86400 + hour * 3600 + min * 60 + sec -
                 offset;
  // A time counts nanoseconds in 64 bits (the years 1678 to 2262); a date outside is refused.
  static_assert(std::is_same_v<base::Time::duration, std::chrono::nanoseconds>);
  int64_t ns;
  if (__builtin_mul_overflow(unix, int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, nanos, &ns))
    return std::nullopt;
  return base::Time(std::chrono::nanoseconds(ns));
}

std::string stateDirFrom(std::string_view xdgStateHome, std::string_view home) {
  using base::JoinPath;
  if (base::IsAbsPath(xdgStateHome)) return JoinPath(JoinPath(xdgStateHome, "vantoric"), "claude");
  if (!home.empty())
    return JoinPath(JoinPath(JoinPath(JoinPath(home, ".local"), "state"), "vantoric"), "claude");
  return "";
}

std::string stateDir() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  return stateDirFrom(xdg ? xdg : "", base::HomeDir());
}

std::optional<std::string> sessionFile(std::string_view sessionID) {
  if (sessionID.empty()) return std::nullopt;
  // Cut before the mapping, which never lengthens the id, so a name has at most 128 + 5 bytes.
  std::string_view id = sessionID.substr(0, maxSessionIDBytes);
  std::string name;
  for (size_t i = 0; i < id.size();) {
    char c = id[i];
    // Dots and slashes are not kept, so an id cannot lead out of the directory: "../a b" becomes
    // "___a_b.json".
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-';
    name += keep ? c : '_';
    // A multi-byte character is one character, so one '_'; a stray byte is one too.
    char32_t r;
    size_t n = base::DecodeRune(id.substr(i), &r);
    // Moves on by at least one byte, so the loop ends whatever DecodeRune returns.
    i += n == 0 ? 1 : n;
  }
  return name + ".json";
}

void runHook(std::istream& in, const std::string& dir, const std::function<base::Time()>& now) {
  try {
    recordHook(in, dir, now);
  } catch (...) {
    // The hook must never fail the assistant's run, whatever went wrong here.
  }
}

std::optional<Session> readSession(const std::string& dir, const std::string& name) {
  auto [text, err] = base::ReadFile(base::JoinPath(dir, name));
  if (err) return std::nullopt;
  return decodeSession(text);
}

base::Error writeSession(const std::string& dir, const std::string& name, std::string_view bytes) {
  if (auto err = base::MakePrivateDir(dir)) return err;
  // Written through a temporary file, flushed to disk and renamed over the old record.
  return base::WriteFileAtomic(base::JoinPath(dir, name), bytes, 0600);
}

}  // namespace vantoric
