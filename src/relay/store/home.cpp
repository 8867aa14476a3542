// home.cpp: the home description: a place name and the machines the relay looks after, kept in
// home.json and replaced whole by a phone.
#include "relay/store/home.h"

#include <openssl/crypto.h>

#include <regex>

#include "base/bytes.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/net.h"
#include "base/text.h"
#include "channel/seal.h"
#include "relay/store/sshkey.h"
#include "relay/store/store.h"

namespace vantoric {

using base::Error;
using base::Errorf;

// login and pin are left out when empty; the other members are written even when empty or false.
// The login goes out as it is held, in its sealed form once resolveLogins has passed it.
base::OJson toJSON(const kvmConfig& k) {
  base::OJson o;
  o["kind"] = k.kind;
  o["origin"] = k.origin;
  o["user"] = k.user;
  if (!k.login.empty()) o["login"] = k.login;
  o["two_factor"] = k.twoFactor;
  if (!k.pin.empty()) o["pin"] = k.pin;
  o["http"] = k.http;
  o["board"] = k.board;
  return o;
}

base::OJson toJSON(const machine& m) {
  base::OJson o;
  o["id"] = m.id;
  o["name"] = m.name;
  o["host"] = m.host;
  o["port"] = m.port;
  o["user"] = m.user;
  o["mac"] = m.mac;
  o["os"] = m.os;
  // Set before the loop so that a machine without pinned keys still gets an empty list rather than
  // no member.
  o["host_keys"] = base::OJson::array();
  for (const auto& k : m.hostKeys) o["host_keys"].push_back(k);
  if (m.kvm) o["kvm"] = toJSON(*m.kvm);
  if (m.phoneKeys) o["phone_keys"] = true;
  return o;
}

base::OJson toJSON(const homeFile& h) {
  base::OJson o;
  o["place"] = h.place;
  o["rev"] = h.rev;
  o["machines"] = base::OJson::array();
  for (const auto& m : h.machines) o["machines"].push_back(toJSON(m));
  return o;
}

void fromJSON(base::JSONReader& r, kvmConfig& k) {
  r.str("kind", k.kind);
  r.str("origin", k.origin);
  r.str("user", k.user);
  r.str("login", k.login);
  r.boolean("two_factor", k.twoFactor);
  r.str("pin", k.pin);
  r.boolean("http", k.http);
  r.str("board", k.board);
}

// Reads the form only; ranges and allowed words are left to validateHome. kvm stays unset unless
// the callback for its object runs.
void fromJSON(base::JSONReader& r, machine& m) {
  if (!r.expectObject()) return;
  r.str("id", m.id);
  r.str("name", m.name);
  r.str("host", m.host);
  r.integer("port", m.port);
  r.str("user", m.user);
  r.str("mac", m.mac);
  r.str("os", m.os);
  r.strings("host_keys", m.hostKeys);
  r.object("kvm", [&](base::JSONReader& kr) {
    kvmConfig k;
    fromJSON(kr, k);
    m.kvm = k;
  });
  r.boolean("phone_keys", m.phoneKeys);
}

std::vector<machine> machinesFromJSON(base::JSONReader& r, const char* key) {
  std::vector<machine> out;
  // An element of the wrong form is still appended, with whatever was read of it, so a caller must
  // check r.err() before using the list.
  r.array(key, [&](base::JSONReader& e) {
    machine m;
    fromJSON(e, m);
    out.push_back(std::move(m));
  });
  return out;
}

base::Result<homeFile> loadHome(relayStore& st) {
  base::OJson v;
  auto [found, err] = st.readJSON("home.json", v);
  if (err) return {{}, err};
  homeFile h;
  // No file yet is not an error: the result is a default homeFile. A file that does not read is
  // one, so that damaged content is not taken for an empty home.
  if (!found) return {h, {}};
  base::JSONReader r(v);
  if (!r.expectObject()) return {{}, base::Errorf("home.json: %w", r.err())};
  r.str("place", h.place);
  r.integer("rev", h.rev);
  h.machines = machinesFromJSON(r, "machines");
  if (r.err()) return {{}, base::Errorf("home.json: %w", r.err())};
  return {h, {}};
}

// ---- set-home: reading and checking ----

base::Result<homeRequest> parseHomeRequest(const base::OJson& req) {
  // Checks the form alone. The result still has to go through validateHome for its values and
  // resolveLogins for its logins.
  if (!req.is_object()) return {{}, Error::New("not the form expected")};
  homeRequest hr;
  base::JSONReader r(req);
  r.str("place", hr.place);
  hr.machines = machinesFromJSON(r, "machines");
  if (r.err()) return {{}, r.err()};
  return {std::move(hr), {}};
}

namespace {

// Also bounds the pairwise search for repeated ids in validateHome, to 64 * 63 / 2 = 2016
// comparisons.
constexpr size_t maxMachines = 64;
// The message in validateHome spells this number out, so the two must change together.
constexpr size_t maxHostKeys = 16;

// Codes 33 to 126 only: no spaces, no controls, nothing beyond ASCII.
bool visibleASCII(std::string_view s, size_t maxBytes) {
  // Counts bytes. Empty text passes, so a caller that needs a value must test for that itself, as
  // validateKVM does for a pikvm user.
  if (s.size() > maxBytes) return false;
  // A byte above 127 is refused whether char is signed or not: it is either negative, so below 33,
  // or above 126.
  for (char c : s)
    if (c < 33 || c > 126) return false;
  return true;
}

bool validID(const std::string& id) {
  return base::PrintableRunes(id, 1, 64) && id.find_first_of(" \t") == std::string::npos;
}

bool validHost(const std::string& host) {
  // The limit is in bytes of UTF-8, not in characters. Colons are allowed here, so a bare IPv6
  // address passes, unlike in validOriginHost.
  if (host.empty() || host.size() > 253 || host[0] == '-') return false;
  std::u32string cps;
  if (!base::DecodeUTF8(host, &cps)) return false;
  for (char32_t c : cps)
    if (!base::IsPrintable(c) || c == ' ' || c == '/') return false;
  return true;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool validMAC(const std::string& mac) {
  if (mac.empty()) return true;
  // Six pairs of hex digits and five colons make 17; the colons stand at 2, 5, 8, 11 and 14, the
  // places where i % 3 is 2. Digits may be in either case.
  if (mac.size() != 17) return false;
  for (size_t i = 0; i < mac.size(); i++) {
    if (i % 3 == 2) {
      if (mac[i] != ':') return false;
    } else if (!isHex(mac[i])) {
      return false;
    }
  }
  return true;
}

bool validPin(const std::string& pin) {
  if (pin.empty()) return true;
  // 64 digits are 32 bytes. Capitals are refused, unlike in a MAC, so each value has just one
  // accepted spelling.
  if (pin.size() != 64) return false;
  for (char c : pin)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The characters of a registered name in a URL's host, leaving out percent-escapes: a host that
// needs them is not written plainly.
bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool validOriginHost(std::string_view host) {
  if (host.empty() || host[0] == '-') return false;
  std::u32string cps;
  if (!base::DecodeUTF8(host, &cps)) return false;
  for (char32_t c : cps) {
    // ASCII must be in the set of nameChar, which leaves out colons, brackets and percent signs;
    // beyond ASCII any printable character will do, so an international name can be written as it
    // is read.
    if (c < 0x80 ? !nameChar(static_cast<char>(c)) : !base::IsPrintable(c)) return false;
  }
  return true;
}

// A port in canonical decimal: 1 to 65535, no sign, no leading zero.
bool canonicalPort(std::string_view p) {
  // At most five digits keeps v within 99999, so the sum below cannot overflow. The test for a
  // leading zero also refuses 0 itself.
  if (p.empty() || p.size() > 5 || p[0] == '0') return false;
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return v >= 1 && v <= 65535;
}

// "<type> <base64 blob>[ <comment>]" whose blob begins with the type's own name, as every SSH
// public key blob does: the way to pin key types the SSH library does not know.
bool namedBlobLine(std::string_view line) {
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return false;
  std::string type(line.substr(0, sp));
  std::string_view rest = line.substr(sp + 1);
  // When no comment follows, find gives npos and substr takes the whole rest. Two spaces after the
  // type give an empty blob, refused below for its size.
  std::string_view b64 = rest.substr(0, rest.find(' '));
  static const std::regex typeRE("^[a-z0-9][a-z0-9@._+-]{0,63}$");
  if (!std::regex_match(type, typeRE)) return false;
  auto [blob, err] = base::DecodeBase64Std(b64);
  if (err || blob.size() < 4) return false;
  // The blob starts with a four-byte big-endian length and then the type name. For ssh-ed25519 the
  // length must be 11 and the blob at least 15 bytes long, with those 11 bytes equal to the type
  // before the space.
  uint32_t n = base::GetBE32(blob.data());
  return n == type.size() && blob.size() >= 4 + type.size() &&
         blob.compare(4, type.size(), type) == 0;
}

}  // namespace

// Splits an origin into its scheme and a host:port that always names the port: https with host kvm
// gives kvm:443, http gives kvm:80. The scheme must be in lower case, and even a lone slash at the
// end is refused.
std::optional<originAddr> splitOrigin(std::string_view origin) {
  if (origin.size() > 255) return std::nullopt;
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view scheme = origin.substr(0, sep);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view authority = origin.substr(sep + 3);
  // User information, a path, a query or a fragment.
  if (authority.find_first_of("@/?#") != std::string_view::npos) return std::nullopt;
  std::string_view host, port;
  // An IPv6 address has colons of its own, so it must stand in brackets for the port to be told
  // apart.
  bool bracketed = !authority.empty() && authority[0] == '[';
  if (bracketed) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
    // Only an address of 16 bytes may stand in brackets; a name or a four-byte address there is
    // refused.
    if (base::ParseIP(host).size() != 16) return std::nullopt;
  } else {
    // Splits at the first colon. An IPv6 address without brackets therefore leaves a port text
    // with a colon in it, which canonicalPort refuses.
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (!validOriginHost(host)) return std::nullopt;
  }
  // An empty port after the colon counts as none.
  std::string portText = port.empty() ? (scheme == "http" ? "80" : "443") : std::string(port);
  if (!canonicalPort(portText)) return std::nullopt;
  std::string h(host);
  // Only a bracketed host can contain a colon at this point; its brackets were taken off for
  // ParseIP and are put back so that the port stays separable.
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return originAddr{std::string(scheme), h + ":" + portText};
}

bool hostKeyLine(std::string_view line) {
  // A line break is refused so that one entry stays one line. parsePinLine is tried first, and
  // namedBlobLine takes the types it does not accept.
  if (line.size() > 8192 || line.find_first_of("\r\n") != std::string_view::npos) return false;
  return parsePinLine(line).has_value() || namedBlobLine(line);
}

// Returns the first problem found; an empty field means there is none, which is what validateHome
// tests.
kvmProblem validateKVM(const kvmConfig& k) {
  const std::string &kind = k.kind, &origin = k.origin, &user = k.user, &pin = k.pin,
                    &board = k.board, &login = k.login;
  if (kind != "pikvm" && kind != "jetkvm") return {"kind", "pikvm or jetkvm"};
  // The split result is dropped, so the origin is kept as written, and resolveLogins later
  // compares that spelling.
  if (!splitOrigin(origin))
    return {"origin", "http or https, a host and a port if it is not the scheme's, no path"};
  if (!visibleASCII(user, 64)) return {"user", "at most 64 characters, no spaces"};
  if (kind == "pikvm" && user.empty()) return {"user", "a PiKVM needs a user"};
  if (!validPin(pin)) return {"pin", "64 lowercase hex digits or empty"};
  if (board != "atx" && board != "dc" && board != "none") return {"board", "atx, dc or none"};
  if (kind == "pikvm" && board == "dc") return {"board", "a PiKVM is atx or none"};
  // Form only: an empty login and the word keep both pass here, and whether a sealed one opens is
  // settled by resolveLogins.
  if (!visibleASCII(login, 2048)) return {"login", "not a sealed login"};
  return {};
}

// Stops at the first fault and names its place by index, as in machines[2].kvm.pin. The messages
// do not repeat the refused value. An empty place is accepted.
Error validateHome(const std::string& place, const std::vector<machine>& machines) {
  if (!base::PrintableRunes(place, 0, 100))
    return Error::New("place: at most 100 printable characters");
  if (machines.size() > maxMachines) return Errorf("machines: at most %d", maxMachines);
  auto bad = [](size_t i, const std::string& field, const char* text) {
    return Errorf("machines[%d].%s: %s", i, field, text);
  };
  for (size_t i = 0; i < machines.size(); i++) {
    const machine& m = machines[i];
    if (!validID(m.id)) return bad(i, "id", "1 to 64 printable characters, no spaces");
    // Compares with the earlier machines only, so the second use of an id is the one reported.
    // resolveLogins finds a machine's stored login by this id.
    for (size_t j = 0; j < i; j++)
      if (machines[j].id == m.id) return bad(i, "id", "used twice");
    if (!base::PrintableRunes(m.name, 1, 64)) return bad(i, "name", "1 to 64 printable characters");
    if (!validHost(m.host)) return bad(i, "host", "a name or an address");
    if (m.port < 1 || m.port > 65535) return bad(i, "port", "1 to 65535");
    if (!visibleASCII(m.user, 64))
      return bad(i, "user",
                 "at most 64 characters, no spaces; empty for a machine the relay does not sign "
                 "in to");
    if (!validMAC(m.mac)) return bad(i, "mac", "XX:XX:XX:XX:XX:XX or empty");
    if (m.os != "linux" && m.os != "windows" && m.os != "other")
      return bad(i, "os", "linux, windows or other");
    if (m.hostKeys.size() > maxHostKeys) return bad(i, "host_keys", "at most 16");
    for (size_t k = 0; k < m.hostKeys.size(); k++)
      if (!hostKeyLine(m.hostKeys[k]))
        return bad(i, base::Sprintf("host_keys[%d]", k), "not a public key line");
    if (m.kvm) {
      kvmProblem p = validateKVM(*m.kvm);
      // p outlives the call, so the pointer from c_str stays valid while the message is built.
      if (!p.field.empty()) return bad(i, "kvm." + p.field, p.message.c_str());
    }
  }
  return {};
}

// ---- set-home: logins ----

Error resolveLogins(const channel::PrivateKey& seal, std::vector<machine>& ms,
                    const homeFile& current) {
  // Works on ms in place, so after an error some machines may already hold their stored login and
  // the list should be dropped. An empty login is left empty: the stored one is not carried over
  // unless keep asks for it.
  for (size_t i = 0; i < ms.size(); i++) {
    machine& m = ms[i];
    if (!m.kvm || m.kvm->login.empty()) continue;
    kvmConfig& k = *m.kvm;
    if (k.login == "keep") {
      // The stored login is bound to this machine, origin and user; it stays only for them.
      const kvmConfig* had = nullptr;
      for (const auto& old : current.machines) {
        // The texts must be equal: adding :443 to an https origin makes it another one, and keep
        // then fails. pin, board, http and two_factor are not compared, so they can change while
        // the login stays.
        if (old.id == m.id && old.kvm && old.kvm->kind == k.kind && old.kvm->origin == k.origin &&
            old.kvm->user == k.user)
          had = &*old.kvm;
      }
      if (!had || had->login.empty())
        return Errorf("machines[%d].kvm.login: the relay holds none to keep for this KVM", i);
      // Puts the stored sealed text in place of the word keep, so that the word itself is not what
      // gets saved.
      k.login = had->login;
      continue;
    }
    // Tries the login against the id, origin and user it arrived with. k.login is not changed, so
    // the sealed text is what stays in ms.
    auto [plain, err] = channel::OpenLogin(seal, m.id, k.origin, k.user, k.login);
    // Only whether it opens matters here; the password is not kept in memory.
    OPENSSL_cleanse(plain.data(), plain.size());
    // Tested after the wipe, so the buffer is cleared on failure as well.
    if (err) return Errorf("machines[%d].kvm.login: does not open", i);
  }
  return {};
}

}  // namespace vantoric
