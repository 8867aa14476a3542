// phonekeys.cpp: the phones' SSH keys that the relay writes into the machines' authorized_keys:
// which lines the machines should hold, the script that writes them and the pending removals kept
// in the store.
#include "relay/machines/phonekeys.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <set>

#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "channel/crypto.h"
#include "relay/store/home.h"
#include "relay/store/store.h"
#include "base/capped.h"
#include "relay/machines/watch.h"

namespace vantoric {

// ---- the lines machines should hold ----

bool phoneDeviceID(std::string_view id) {
  return id.size() == 26 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7');
         });
}

std::vector<std::string> phoneLinesOf(const std::vector<deviceRec>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) {
    // An SSH key opens everything on the machine, which is more than a device that may only
    // use the relay was given.
    if (d.SSHKey.empty() || d.askedUse() || d.right() != "manage" || !phoneDeviceID(d.ID)) continue;
    auto key = parseSSHKeyLine(d.SSHKey);
    if (!key) continue;
    out.push_back(*key + " " + std::string(phoneMarker) + d.ID);
  }
  return out;
}

base::Result<std::vector<std::string>> readPhoneLines(relayStore& st) {
  auto [devs, err] = st.loadDevices();
  if (err) return {{}, err};
  return {phoneLinesOf(devs), {}};
}

std::string phoneSum(bool off, const std::vector<std::string>& lines) {
  if (off) return channel::SHA256("off\n");
  std::string text = "on\n";
  for (size_t i = 0; i < lines.size(); i++) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return channel::SHA256(text);
}

std::string lastLine(std::string_view out) {
  std::string text;
  for (char c : out)
    if (c != '\r') text += c;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
  size_t end = text.size();
  while (end > 0) {
    size_t start = text.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    size_t a = start, b = end;
    while (a < b && blank(text[a])) a++;
    while (b > a && blank(text[b - 1])) b--;
    if (a < b) return text.substr(a, b - a);
    end = start == 0 ? 0 : start - 1;
  }
  return "";
}

// ---- the script that edits authorized_keys ----

namespace {

// One statement per line, each ending where a shell may go on with the next on the same line:
// the lines are joined with spaces, because login shells of the csh family refuse a quoted
// argument that spans lines. Temporary files live in .ssh so that the final mv is a rename
// within one file system: readers see the old file or the new one, never a part. Every write
// into them is checked, so that a failed read or a full disk never replaces the user's file
// with a shorter one; a loop stops at a failed read as at the end, so the bytes it took (one
// per character under the C locale) are checked against the file's size. The new file is on
// disk before it replaces the old. "@OURS@" becomes the pattern of a marker.
constexpr std::string_view scriptText = R"(umask 077;
LC_ALL=C;
export LC_ALL;
unset IFS;
set -f;
dir="$HOME/.ssh";
file="$dir/authorized_keys";
want=;
next=;
clean() { if [ -n "$want" ]; then rm -f -- "$want"; fi; if [ -n "$next" ]; then rm -f -- "$next"; fi; };
trap clean EXIT;
trap "exit 1" HUP INT TERM;
ours() { case $1 in @OURS@) return 0;; esac; return 1; };
has() { while IFS= read -r h || [ -n "$h" ]; do p=; for w in $h; do if [ "$p" = "$1" ] && [ "$w" = "$2" ]; then return 0; fi; p=$w; done; done < "$next"; return 1; };
if [ ! -d "$dir" ]; then mkdir -- "$dir" 2>/dev/null; fi;
if [ -L "$file" ] || [ ! -d "$dir" ] || [ ! -w "$dir" ] || [ ! -x "$dir" ] || { [ -e "$file" ] && { [ ! -f "$file" ] || [ ! -w "$file" ]; }; }; then echo vantoric:not-writable; exit 0; fi;
want=$(mktemp "$dir/.vantoric-XXXXXX") || exit 1;
next=$(mktemp "$dir/.vantoric-XXXXXX") || exit 1;
while IFS= read -r l || [ -n "$l" ]; do printf "%s\n" "$l" || exit 1; done > "$want" || exit 1;
dropped=;
added=;
if [ -e "$file" ]; then n=0; while IFS= read -r l || [ -n "$l" ]; do n=$((n + ${#l} + 1)); z=; for w in $l; do z=$w; done; if ours "$z"; then dropped=1; else printf "%s\n" "$l" || exit 1; fi; done < "$file" > "$next" || exit 1; size=$(wc -c < "$file") || exit 1; if [ "$n" -lt $size ]; then exit 1; fi; fi;
while IFS= read -r l || [ -n "$l" ]; do set -- $l; if [ $# -eq 3 ] && ours "$3" && ! has "$1" "$2"; then printf "%s\n" "$1 $2 $3" >> "$next" || exit 1; added=1; fi; done < "$want" || exit 1;
if [ -z "$dropped$added" ] || { [ -e "$file" ] && cmp -s "$next" "$file"; } || { [ ! -e "$file" ] && [ ! -s "$next" ]; }; then echo vantoric:same; exit 0; fi;
chmod 600 "$next" || exit 1;
sync "$next" 2>/dev/null || sync;
mv -f -- "$next" "$file" || exit 1;
next=;
echo vantoric:written;)";

std::string buildCommand() {
  // Bracket lists rather than ranges: a range like [a-z] may take capitals in some locales.
  std::string ours(phoneMarker);
  for (int i = 0; i < 26; i++) ours += "[abcdefghijklmnopqrstuvwxyz234567]";
  std::string script(scriptText);
  script.replace(script.find("@OURS@"), 6, ours);
  std::replace(script.begin(), script.end(), '\n', ' ');
  // No single quote inside, so quoting is wrapping.
  return "sh -c '" + script + "'";
}

constexpr size_t outputLimit = 4096;
constexpr base::Duration failHold = base::Hour;

}  // namespace

const std::string& phoneKeysCommand() {
  static const std::string cmd = buildCommand();
  return cmd;
}

// ---- one step for one machine ----

namespace {

// Sets what the phones see; a machine being cleared shows nothing.
void show(const base::LogFunc& logf, target& t, bool removal, std::optional<errc> value, int64_t at,
          std::string err) {
  if (removal) {
    value.reset();
    err.clear();
    at = 0;
  }
  std::optional<errc> before;
  {
    std::lock_guard lk(t.mu);
    before = t.phone.shown;
    t.phone.shown = value;
    t.phone.shownErr = err;
    t.phone.shownAt = at;
  }
  if (value && value != before) logf("machine %s: phone keys %s", t.m.id, codeText(*value));
}

}  // namespace

void watcher::finishRemoval(target& t) {
  {
    std::lock_guard lk(t.mu);
    t.phone = phoneState{};
  }
  {
    std::lock_guard lk(mu);
    if (t.leaving) {
      leaving.erase(std::remove_if(leaving.begin(), leaving.end(),
                                   [&](const std::shared_ptr<target>& l) { return l.get() == &t; }),
                    leaving.end());
    } else {
      pending.erase(t.m.id);
    }
  }
  savePendingIDs();
}

void watcher::phoneStep(target& t, base::Time tm, const machineResult& r) {
  const machine& m = t.m;
  base::MonoTime mt = mono();
  bool isPending = t.leaving;
  if (!isPending) {
    std::lock_guard lk(mu);
    isPending = pending.count(m.id) > 0;
  }
  if (!m.phoneKeys && !isPending) {
    std::lock_guard lk(t.mu);
    t.phone = phoneState{};
    return;
  }
  bool removal = !m.phoneKeys;
  std::vector<std::string> lines;
  if (!removal && wanted) {
    auto [got, err] = wanted();
    if (err) {
      logf("machine %s: phone keys: %v", m.id, err);
      return;
    }
    lines = std::move(got);
  }
  std::string sum = phoneSum(removal, lines);
  std::string entry = base::JSONCompact(toJSON(m));

  phoneState ps;
  sshVerdict held;
  std::shared_ptr<sshClient> c;
  {
    std::lock_guard lk(t.mu);
    ps = t.phone;
    held = t.verdict;
    c = t.client;
  }

  if (m.os == "windows") {
    if (removal) {
      finishRemoval(t);
    } else {
      show(logf, t, removal, errc::notSupported, 0, "");
    }
    return;
  }
  if (m.user.empty()) return show(logf, t, removal, errc::failed, 0, "no user");
  if (t.pins.empty()) return show(logf, t, removal, errc::failed, 0, "no pinned host key");
  if (held == sshVerdict::hostKeyChanged)
    return show(logf, t, removal, errc::failed, 0, "host key changed");
  if (held == sshVerdict::refused) return show(logf, t, removal, errc::refused, 0, "");
  if (ps.took && ps.tookSum == sum) return show(logf, t, removal, errc::ok, ps.at, "");
  if (ps.failed && ps.failSum == sum && ps.failEntry == entry && mt - ps.failAt < failHold)
    return show(logf, t, removal, ps.last, 0, ps.lastErr);
  if (!(r.reachable && r.ssh == errc::ok && c))
    return show(logf, t, removal, errc::waiting, 0, "");

  std::string input;
  for (const auto& l : lines) input += l + "\n";
  runResult rr = runStdin(*c, phoneKeysCommand(), input, outputLimit);
  // What the run gave, as phones see it: failed, notWritable or ok.
  errc outcome = errc::failed;
  std::string text, said;
  if (rr.err) {
    text = oneLine(rr.err.Text());
    // The next round signs in again.
    c->shutdown();
    std::lock_guard lk(t.mu);
    if (t.client == c) t.client.reset();
  } else if (rr.status != 0) {
    text = base::Sprintf("the command exited with status %d", rr.status);
  } else if (rr.over) {
    text = "the command printed too much";
  } else {
    std::string last = lastLine(rr.out);
    if (last == "vantoric:not-writable") {
      outcome = errc::notWritable;
    } else if (last == "vantoric:same" || last == "vantoric:written") {
      outcome = errc::ok;
      said = last.substr(last.find(':') + 1);
    } else {
      text = "the command gave no answer";
    }
  }
  c.reset();
  int64_t doneAt = base::Unix(tm);
  {
    std::lock_guard lk(t.mu);
    phoneState& p = t.phone;
    if (outcome == errc::ok) {
      p.took = true;
      p.tookSum = sum;
      p.failed = false;
      p.at = doneAt;
    } else {
      p.failed = true;
      p.failAt = mt;
      p.failSum = sum;
      p.failEntry = entry;
    }
    p.last = outcome;
    p.lastErr = text;
  }
  if (outcome == errc::ok) {
    logf("machine %s: phone keys: %s", m.id, said);
    show(logf, t, removal, errc::ok, doneAt, "");
    if (removal) finishRemoval(t);
  } else {
    logf("machine %s: phone keys: %s %s", m.id, codeText(outcome), text);
    show(logf, t, removal, outcome, 0, text);
  }
}

// ---- pending removals ----

void loadPendingPhoneKeys(relayStore& st, watcher& w) {
  std::set<std::string> ids;
  std::vector<machine> gone;
  base::OJson v;
  auto [found, err] = st.readJSON("phone_keys.json", v);
  bool readable = !err;
  base::Error why = err;
  if (readable && found && !v.is_null()) {
    readable = v.is_array();
    if (readable)
      for (const auto& e : v) {
        if (e.is_string()) {
          ids.insert(e.get<std::string>());
          continue;
        }
        machine m;
        base::JSONReader r(e);
        fromJSON(r, m);
        if (!e.is_object() || r.err() || m.id.empty() || m.host.empty() || m.user.empty()) {
          readable = false;
          break;
        }
        gone.push_back(std::move(m));
      }
  }
  if (!readable) {
    w.logf("phone_keys.json is not readable, starting empty");
    if (!why) why = base::Error::New("phone_keys.json: wrong type");
    setAsideLogged(st, "phone_keys.json", why, w.logf);
    ids.clear();
    gone.clear();
  }
  w.setPending(ids, gone);
}

base::Error savePendingPhoneKeys(relayStore& st, const std::vector<std::string>& ids,
                                 const std::vector<machine>& gone) {
  base::OJson list = base::OJson::array();
  for (const auto& id : ids) list.push_back(id);
  for (const auto& m : gone) list.push_back(toJSON(m));
  return st.writeJSON("phone_keys.json", list);
}

void usePhoneKeyStore(relayStore& st, watcher& w) {
  w.wanted = [&st] { return readPhoneLines(st); };
  w.savePending = [&st](const std::vector<std::string>& ids, const std::vector<machine>& gone) {
    return savePendingPhoneKeys(st, ids, gone);
  };
  loadPendingPhoneKeys(st, w);
}

}  // namespace vantoric
