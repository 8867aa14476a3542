// hook_test.cpp: tests of machine/hook.h.
#include "machine/hook.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <sstream>

#include "machine/claude.h"
#include "base/flags.h"
#include "base/format.h"
#ifdef _WIN32
#include "base/sys_windows.h"

#include <aclapi.h>
#include <sddl.h>
#endif
#include "support/process.h"
#include "support/temp_dir.h"

namespace vantoric {
namespace {

#ifdef _WIN32
// Windows has no mode bits (they read 0666): the folder's access list keeps others out there.
constexpr bool modeBits = false;
int mkdir(const char* path, int) { return std::filesystem::create_directory(path) ? 0 : -1; }

// The folder's access list: full control for this user and the system, nothing else, and
// inherited by what is made inside.
std::string accessList(const std::string& dir) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(base::Widen(dir).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return "unreadable";
  std::string out;
  for (DWORD i = 0; dacl && i < dacl->AceCount; i++) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace))) break;
    wchar_t* sid = nullptr;
    ConvertSidToStringSidW(&ace->SidStart, &sid);
    out += base::Sprintf("%d %d %x %s;", int(ace->Header.AceType), int(ace->Header.AceFlags),
                         int64_t(ace->Mask), sid ? base::Narrow(sid) : "?");
    LocalFree(sid);
  }
  LocalFree(sd);
  return out;
}
std::string ownerOnly() {
  HANDLE tok;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &tok);
  char buf[256];
  DWORD n = 0;
  GetTokenInformation(tok, TokenUser, buf, sizeof buf, &n);
  CloseHandle(tok);
  wchar_t* sid = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &sid);
  std::string me = base::Narrow(sid);
  LocalFree(sid);
  int inherit = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
  return base::Sprintf("0 %d 1f01ff %s;0 %d 1f01ff S-1-5-18;", inherit, me, inherit);
}
// Wine keeps the list it was given only in part and reads a folder's list back from its mode
// bits (0755: everyone may read), so there the two entries are only checked to be in it.
void expectPrivate(const std::string& dir) {
  std::string list = accessList(dir), want = ownerOnly();
  if (!GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) {
    EXPECT_EQ(list, want);
    return;
  }
  for (size_t at = 0, semi; (semi = want.find(';', at)) != std::string::npos; at = semi + 1)
    EXPECT_NE(list.find(want.substr(at, semi + 1 - at)), std::string::npos) << list;
}
#else
constexpr bool modeBits = true;
#endif

// The start of a command line that runs the program with its state under dir and no usable
// home directory.
std::vector<std::string> withState(const std::string& dir) {
#ifdef _WIN32
  // No env(1) here: the program inherits this process's environment.
  _putenv_s("XDG_STATE_HOME", dir.c_str());
  _putenv_s("USERPROFILE", "C:\\nonexistent");
  return {};
#else
  return {"env", "XDG_STATE_HOME=" + dir, "HOME=/nonexistent"};
#endif
}

// 2026-03-01T09:30:05Z
const base::Time t0 = base::FromUnix(1772357405);

// The result is sorted because readdir promises no order and the tests compare against literal
// lists. Hidden names are kept, so a temporary file left behind shows up. A directory that cannot
// be opened gives the same empty list as an empty one.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      // Copied at once, because the next readdir may overwrite the entry.
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Plays one event: the payload stands in for standard input and the clock stands still at the
// given time. Calls without a time all stamp t0, so two records of the same event cannot be told
// apart by their time.
void hook(const std::string& dir, const std::string& payload, base::Time at = t0) {
  std::istringstream in(payload);
  runHook(in, dir, [at] { return at; });
}

TEST(sessionFile, namesStayInsideTheDirectory) {
  struct {
    std::string id;
    // No value means that the id yields no file name at all, which is the case for the empty id.
    std::optional<std::string> want;
  } cases[] = {
      {"0b7d5c1e-2f3a-4b5c-8d9e-0f1a2b3c4d5e", "0b7d5c1e-2f3a-4b5c-8d9e-0f1a2b3c4d5e.json"},
      {"../../etc/passwd", "______etc_passwd.json"},
      {"..", "__.json"},
      {".tmp-abc", "_tmp-abc.json"},
      {"a\\b c\x01", "a_b_c_.json"},
      // One character is one '_', whatever its length in bytes; a stray byte is one too.
      {"caf\xc3\xa9\xff", "caf__.json"},
      {std::string(200, 'a'), std::string(128, 'a') + ".json"},
      // Cutting at 128 bytes can split a character; its first byte alone is one '_'.
      {std::string(127, 'a') + "\xc3\xa9", std::string(127, 'a') + "_.json"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // All cases share one assertion line, so the trace is what tells which id failed.
    SCOPED_TRACE(c.id);
    EXPECT_EQ(sessionFile(c.id), c.want);
  }
}

TEST(stateDir, xdgWhenAbsoluteElseHome) {
  struct {
    std::string xdg, home, want;
  } cases[] = {
      {"/var/lib/u/state", "/home/u", "/var/lib/u/state/vantoric/claude"},
      {"state", "/home/u", "/home/u/.local/state/vantoric/claude"},
      {"", "/home/u", "/home/u/.local/state/vantoric/claude"},
      {"relative", "", ""},
      {"", "", ""},
#ifdef _WIN32
      // Absolute on Windows means a drive or a server; joined with the system's separator.
      {"C:\\Users\\u\\state", "C:\\Users\\u", "C:\\Users\\u\\state\\vantoric\\claude"},
      {"D:/state", "C:\\Users\\u", "D:/state\\vantoric\\claude"},
      {"/no/drive", "C:\\Users\\u", "C:\\Users\\u\\.local\\state\\vantoric\\claude"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xdg + "|" + c.home);
#ifdef _WIN32
    if (c.home.rfind("/", 0) == 0) continue;  // Linux paths
#endif
    EXPECT_EQ(stateDirFrom(c.xdg, c.home), c.want);
  }
}

// The fraction is written without trailing zeros and is absent for a whole second: 500 ms gives
// ".5", 250 ms gives ".25", and one nanosecond needs all nine digits. Each text must also parse
// back to the very same time.
TEST(rfc3339, fractionDigitsAndRoundTrip) {
  struct {
    base::Duration after;
    std::string want;
  } cases[] = {
      {base::Duration::zero(), "2026-03-01T09:30:05Z"},
      {500 * base::Millisecond, "2026-03-01T09:30:05.5Z"},
      {250 * base::Millisecond, "2026-03-01T09:30:05.25Z"},
      {base::Nanosecond, "2026-03-01T09:30:05.000000001Z"},
      {123456789 * base::Nanosecond, "2026-03-01T09:30:05.123456789Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRFC3339(t0 + c.after), c.want);
    EXPECT_EQ(parseRFC3339(c.want), t0 + c.after);
  }
  EXPECT_EQ(formatRFC3339(base::FromUnix(0)), "1970-01-01T00:00:00Z");
  // An offset is subtracted to reach UTC: 11:30:05.5 at +02:00 is 09:30:05.5Z.
  EXPECT_EQ(parseRFC3339("2026-03-01T11:30:05.5+02:00"), t0 + 500 * base::Millisecond);
  // The range limits are those of a signed 64-bit count of nanoseconds from 1970. Its last value
  // is 2262-04-11T23:47:16.854775807Z, so a fraction ending in 808 is one too many. The range
  // applies after the offset: 21:47:17 at -02:00 is 23:47:17Z, which is already past the end.
  for (const char* bad :
       {"", "2026-03-01", "2026-03-01T09:30:05", "2026-02-30T09:30:05Z", "2026-03-01T09:30:05.Z",
        "2026-03-01T09:30:05.1234567891Z", "2026-03-01T24:00:00Z", "2026-03-01T09:30:05Zjunk",
        // Outside what a time holds.
        "1365-01-01T00:00:00Z", "1677-09-21T00:12:43Z", "2262-04-11T23:47:17Z",
        "2262-04-11T23:47:16.854775808Z", "9999-12-31T23:59:59Z", "2262-04-11T21:47:17-02:00",
        "7882-12-15T16:00:00Z", "9999-12-31T23:59:59.999999999-23:59", "0001-01-01T00:00:00Z"}) {
    EXPECT_EQ(parseRFC3339(bad), std::nullopt) << bad;
  }
}

// A session as Claude Code drives it: the state follows each event, and a notification after a
// permission request keeps the tool the request was about.
TEST(runHook, followsASession) {
  testing::TempDir tmp;
  std::string dir = tmp.file("state/vantoric/claude");
  std::string file = dir + "/5f0c1a2e-8d3b-4e7f-9a61-2c4d8e0b7a13.json";
  const std::string common =
      R"("session_id":"5f0c1a2e-8d3b-4e7f-9a61-2c4d8e0b7a13",)"
      R"("transcript_path":"/home/u/.claude/projects/-home-u-src-app/5f0c1a2e.jsonl",)"
      R"("cwd":"/home/u/src/app","permission_mode":"default",)";
  const std::string id = R"({"session_id":"5f0c1a2e-8d3b-4e7f-9a61-2c4d8e0b7a13",)";
  const std::string cwd = R"("cwd":"/home/u/src/app",)";
  struct {
    std::string payload, want;
  } steps[] = {
      {"{" + common +
           R"("hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})",
       id + cwd + R"("hook_event_name":"PreToolUse","state":"working",)"},
      {"{" + common +
           R"("hook_event_name":"PermissionRequest","tool_name":"Bash",)"
           R"("tool_input":{"command":"rm -rf build","description":"Clean <build> & retry"}})",
       id + cwd +
           R"("hook_event_name":"PermissionRequest","state":"waiting","tool_name":"Bash",)"
           R"("tool_input":{"command":"rm -rf build","description":"Clean \u003cbuild\u003e \u0026 retry"},)"},
      {"{" + common +
           R"("hook_event_name":"Notification","message":"Claude needs your permission to use Bash",)"
           R"("notification_type":"permission_prompt"})",
       id + cwd +
           R"("hook_event_name":"Notification","state":"waiting","notification_type":"permission_prompt",)"
           R"("message":"Claude needs your permission to use Bash","tool_name":"Bash",)"
           R"("tool_input":{"command":"rm -rf build","description":"Clean \u003cbuild\u003e \u0026 retry"},)"},
      {"{" + common +
           R"("hook_event_name":"Stop","stop_hook_active":false,"last_assistant_message":"Done."})",
       id + cwd + R"("hook_event_name":"Stop","state":"idle","last_assistant_message":"Done.",)"},
      // After a stop there is no tool to keep.
      {"{" + common +
           R"("hook_event_name":"Notification","message":"Claude is waiting for your input",)"
           R"("notification_type":"idle_prompt"})",
       id + cwd +
           R"("hook_event_name":"Notification","state":"waiting","notification_type":"idle_prompt",)"
           R"("message":"Claude is waiting for your input",)"},
      // Any other event is work, and drops tool fields even when it carries them.
      {"{" + common +
           R"("hook_event_name":"SubagentStop","tool_name":"Task","tool_input":{"x":1}})",
       id + cwd + R"("hook_event_name":"SubagentStop","state":"working",)"},
  };
  base::Time at = t0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.payload);
    at += 250 * base::Millisecond;
    hook(dir, s.payload, at);
    EXPECT_EQ(testing::readFile(file), s.want + R"("updated_at":")" + formatRFC3339(at) + R"("})");
  }

  struct stat st;
  if (modeBits) {
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
#ifdef _WIN32
  expectPrivate(dir);
#endif

  hook(
      dir,
      R"({"session_id":"5f0c1a2e-8d3b-4e7f-9a61-2c4d8e0b7a13","hook_event_name":"SessionEnd","reason":"exit"})");
  EXPECT_EQ(listDir(dir), std::vector<std::string>{});
  // A second end, for a session without a file, does nothing.
  hook(dir,
       R"({"session_id":"5f0c1a2e-8d3b-4e7f-9a61-2c4d8e0b7a13","hook_event_name":"SessionEnd"})");
  EXPECT_EQ(listDir(dir), std::vector<std::string>{});
}

TEST(runHook, badInputLeavesTheRecordAlone) {
  testing::TempDir tmp;
  std::string dir = tmp.file("claude");
  hook(dir, R"({"session_id":"s1","hook_event_name":"Stop"})");
  const std::string before = testing::readFile(dir + "/s1.json");
  // If nothing had been stored, the comparisons below would prove nothing.
  ASSERT_NE(before, "");

  // The largest input that is read whole, and one byte more, which is cut and cannot decode.
  auto sized = [](size_t total, const std::string& id) {
    // Builds a valid Stop payload of exactly the given length. The 2 leaves room for the closing
    // quote and brace. The total must be at least the head plus 2, because the subtraction is
    // unsigned and would wrap.
    std::string head = R"({"session_id":")" + id + R"(","hook_event_name":"Stop","message":")";
    return head + std::string(total - head.size() - 2, 'x') + "\"}";
  };
  hook(dir, sized(4194304, "limit"));
  EXPECT_NE(testing::readFile(dir + "/limit.json"), "");

  // The small payloads that name s1 as their session use Notification while the stored record says
  // Stop. Had one been accepted, the event and state in the file would differ, even though the
  // clock gives t0 every time.
  const std::string bad[] = {
      "",
      "not json",
      R"({"session_id":"s1","hook_event_name":"Notification")",
      R"(["s1","Stop"])",
      R"({"session_id":42,"hook_event_name":"Notification"})",
      R"({"session_id":"s1","hook_event_name":"Notification","message":7})",
      R"({"session_id":"","hook_event_name":"Notification"})",
      R"({"hook_event_name":"Notification"})",
      sized(4194305, "s1"),
  };
  for (const auto& in : bad) {
    hook(dir, in);
    // Only the first 80 characters are shown on failure, because the last input is over four
    // million bytes long.
    EXPECT_EQ(testing::readFile(dir + "/s1.json"), before) << in.substr(0, 80);
  }
  // Payloads with a numeric, empty or missing id have no s1 file to disturb, so the listing checks
  // that they created no file under another name.
  EXPECT_EQ(listDir(dir), (std::vector<std::string>{"limit.json", "s1.json"}));

  // An id that tries to leave the directory lands inside it.
  hook(dir, R"({"session_id":"../../escape","hook_event_name":"Stop"})");
  // The six characters of "../../" become six underscores. The underscore sorts before lower-case
  // letters, which puts this name first.
  EXPECT_EQ(listDir(dir), (std::vector<std::string>{"______escape.json", "limit.json", "s1.json"}));
  // One level up there is still only the state directory itself.
  EXPECT_EQ(listDir(tmp.path()), std::vector<std::string>{"claude"});

  // Without a state directory nothing happens at all.
  hook("", R"({"session_id":"s2","hook_event_name":"Stop"})");
}

TEST(writeSession, replacesWholeAndCleansUpOnFailure) {
  testing::TempDir tmp;
  std::string dir = tmp.file("claude");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_FALSE(writeSession(dir, "a.json", "old"));
  ASSERT_FALSE(writeSession(dir, "a.json", "new"));
  EXPECT_EQ(testing::readFile(dir + "/a.json"), "new");
  struct stat st;
  if (modeBits) {
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
#ifdef _WIN32
  // A folder that was there before is made private too.
  expectPrivate(dir);
#endif

  // The rename cannot replace a directory: the error is reported and no temporary file stays.
  ASSERT_EQ(mkdir((dir + "/b.json").c_str(), 0700), 0);
  EXPECT_TRUE(writeSession(dir, "b.json", "x"));
  EXPECT_EQ(listDir(dir), (std::vector<std::string>{"a.json", "b.json"}));

  // The directory's place is taken by a file.
  testing::writeFile(tmp.file("file"), "");
  EXPECT_TRUE(writeSession(tmp.file("file"), "a.json", "x"));
}

// A minimal record. The fields left unset do not appear in the JSON, as the listing below shows
// with just four keys per session.
Session rec(const std::string& id, base::Time at) {
  Session s;
  s.sessionID = id;
  s.hookEventName = "Stop";
  s.state = "idle";
  s.updatedAt = at;
  return s;
}

void setMtime(const std::string& path, base::Time t) {
#ifdef _WIN32
  std::filesystem::last_write_time(
      path, std::chrono::file_clock::from_sys(std::chrono::floor<std::chrono::seconds>(t)));
#else
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = base::Unix(t);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
#endif
}

TEST(claude, listsTheLastDayNewestFirst) {
  testing::TempDir tmp;
  std::string dir = tmp.file("claude");
  // Fractions of different lengths: ordered by time, not by text.
  for (auto [id, at] : {std::pair{"b", t0 + base::Second},
                        {"c", t0 + 1500 * base::Millisecond},
                        {"a", t0 + 999999999 * base::Nanosecond},
                        {"old", t0},
                        {"edge", t0}}) {
    ASSERT_FALSE(
        writeSession(dir, std::string(id) + ".json", base::JSONCompact(sessionJSON(rec(id, at)))));
  }
  // Two days after t0, so every updated_at is older than a day. The sessions are listed all the
  // same, because age is taken from the file and not from the record.
  base::Time now = t0 + 48 * base::Hour;
  // One second over 24 hours is too old, while exactly 24 hours still counts. Hence "edge" is in
  // the output and "old" is not, although both records carry the same time.
  setMtime(dir + "/old.json", now - 24 * base::Hour - base::Second);
  setMtime(dir + "/edge.json", now - 24 * base::Hour);
  for (const char* f : {"a.json", "b.json", "c.json"}) setMtime(dir + "/" + f, now - base::Hour);
  // Not session records, or damaged ones: passed over.
  testing::writeFile(dir + "/broken.json", R"({"session_id":"x","updated_at":"yesterday"})");
  testing::writeFile(dir + "/half.json", R"({"session_id":"x","hook_ev)");
  // This file and notes.txt hold well-formed records, so it is the name alone that keeps them out:
  // a leading dot in one, the wrong ending in the other.
  testing::writeFile(dir + "/.hidden.json", base::JSONCompact(sessionJSON(rec("h", t0))));
  testing::writeFile(dir + "/notes.txt", base::JSONCompact(sessionJSON(rec("n", t0))));
  // A directory can carry a matching name too, and must not make the whole listing fail.
  ASSERT_EQ(mkdir((dir + "/sub.json").c_str(), 0700), 0);

  std::string out;
  base::Error err = listClaude({"--json"}, dir, now, [&](std::string_view s) { out += s; });
  ASSERT_FALSE(err) << err.Text();
  // Sorted as text, "06.5Z" comes before "06Z" because the dot sorts before the letter, which
  // would rank b as newer than c. Compared as times, c is half a second newer and leads.
  EXPECT_EQ(
      out,
      R"([{"session_id":"c","hook_event_name":"Stop","state":"idle","updated_at":"2026-03-01T09:30:06.5Z"},)"
      R"({"session_id":"b","hook_event_name":"Stop","state":"idle","updated_at":"2026-03-01T09:30:06Z"},)"
      R"({"session_id":"a","hook_event_name":"Stop","state":"idle","updated_at":"2026-03-01T09:30:05.999999999Z"},)"
      R"({"session_id":"edge","hook_event_name":"Stop","state":"idle","updated_at":"2026-03-01T09:30:05Z"}])"
      "\n");
}

TEST(claude, emptyMissingAndBroken) {
  testing::TempDir tmp;
  auto list = [&](const std::vector<std::string>& args, const std::string& dir) {
    std::string out;
    base::Error err = listClaude(args, dir, t0, [&](std::string_view s) { out += s; });
    return std::pair{out, err.Text()};
  };
  EXPECT_EQ(list({}, ""), (std::pair<std::string, std::string>{"[]\n", ""}));
  EXPECT_EQ(list({}, tmp.file("never/ran")), (std::pair<std::string, std::string>{"[]\n", ""}));
  testing::writeFile(tmp.file("file"), "");
#ifdef _WIN32
  // Windows words it its own way ("The directory name is invalid", "Invalid name").
  EXPECT_EQ(list({}, tmp.file("file")).second.rfind("open " + tmp.file("file") + ": ", 0), 0u);
#else
  EXPECT_EQ(list({}, tmp.file("file")), (std::pair<std::string, std::string>{
                                            "", "open " + tmp.file("file") + ": Not a directory"}));
#endif
  base::Error err = listClaude({"--json", "all"}, "", t0, [](std::string_view) {});
  EXPECT_EQ(err.Text(), "usage: vantoric claude --json");
  EXPECT_NE(err.As<usageError>(), nullptr);
}

// Session files whose date a time cannot hold are passed over by the program, like any other
// damaged file.
TEST(claudeCommand, passesOverDatesOutOfRange) {
  testing::TempDir tmp;
  std::string dir = tmp.file("vantoric/claude");
  auto file = [&](const std::string& id, const std::string& at) {
    ASSERT_FALSE(writeSession(dir, id + ".json",
                              R"({"session_id":")" + id +
                                  R"(","hook_event_name":"Stop","state":"idle","updated_at":")" +
                                  at + R"("})"));
  };
  file("now", "2026-03-01T09:30:05Z");
  file("first", "1677-09-21T00:12:44Z");
  file("last", "2262-04-11T23:47:16.854775807Z");
  int n = 0;
  for (const char* bad : {"1365-01-01T00:00:00Z", "2262-04-11T23:47:17Z", "9999-12-31T23:59:59Z"})
    file("bad" + std::to_string(n++), bad);
  std::vector<std::string> argv = withState(tmp.path());
  argv.insert(argv.end(), {VANTORIC_BIN, "claude", "--json"});
  auto r = testing::runProgram(argv, "");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(
      r.out,
      R"([{"session_id":"last","hook_event_name":"Stop","state":"idle","updated_at":"2262-04-11T23:47:16.854775807Z"},)"
      R"({"session_id":"now","hook_event_name":"Stop","state":"idle","updated_at":"2026-03-01T09:30:05Z"},)"
      R"({"session_id":"first","hook_event_name":"Stop","state":"idle","updated_at":"1677-09-21T00:12:44Z"}])"
      "\n");
}

// The program as Claude Code runs it: the payload on standard input, nothing printed, exit 0.
TEST(hookCommand, recordsThroughTheProgram) {
  testing::TempDir tmp;
  std::vector<std::string> env = withState(tmp.path());
  auto run = [&](std::vector<std::string> args, const std::string& in) {
    std::vector<std::string> argv = env;
    argv.push_back(VANTORIC_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::runProgram(argv, in);
  };
  auto r = run(
      {"hook"},
      R"({"session_id":"abc-123","cwd":"/srv/app","hook_event_name":"PermissionRequest","tool_name":"Edit","tool_input":{"file_path":"/srv/app/main.go"}})");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out + r.err, "");
  r = run({"hook", "ignored"}, "{broken");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out + r.err, "");

  r = run({"claude", "--json"}, "");
  EXPECT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(
      r.out.rfind(
          R"([{"session_id":"abc-123","cwd":"/srv/app","hook_event_name":"PermissionRequest",)"
          R"("state":"waiting","tool_name":"Edit","tool_input":{"file_path":"/srv/app/main.go"},)"
          R"("updated_at":")",
          0),
      0u)
      << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 5), "Z\"}]\n");
}

}  // namespace
}  // namespace vantoric
