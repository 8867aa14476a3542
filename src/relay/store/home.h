// home.h: the home description: a place name and the machines the relay looks after,
// kept in home.json and replaced whole by a phone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "channel/crypto.h"

namespace vantoric {

class relayStore;

struct kvmConfig {
  std::string kind;    // "pikvm" or "jetkvm"
  std::string origin;  // scheme://host[:port]
  std::string user;
  std::string login;  // a sealed login; "keep" in answers to phones
  bool twoFactor = false;
  std::string pin;  // pinned certificate fingerprint, 64 hex digits
  bool http = false;
  std::string board;  // "atx", "dc" or "none"
};

struct machine {
  std::string id, name, host;
  int64_t port = 0;
  std::string user, mac, os;
  std::vector<std::string> hostKeys;
  std::optional<kvmConfig> kvm;
  bool phoneKeys = false;
};

struct homeFile {
  std::string place;
  int64_t rev = 0;
  std::vector<machine> machines;
};

// The file and wire forms, keys in declared order; empty optional keys left out.
base::OJson toJSON(const kvmConfig& k);
base::OJson toJSON(const machine& m);
base::OJson toJSON(const homeFile& h);
// Readers; the first wrong type is kept in r's error as "<path>: wrong type".
void fromJSON(base::JSONReader& r, kvmConfig& k);
void fromJSON(base::JSONReader& r, machine& m);
std::vector<machine> machinesFromJSON(base::JSONReader& r, const char* key);

// Reads home.json: a missing file is an empty home; one that does not decode fails with
// "home.json: " and the decoder's message.
base::Result<homeFile> loadHome(relayStore& st);

// The place and machines of a set-home request (other members, t and id among them, are
// ignored). A member of the wrong JSON type fails with "<dotted path>: wrong type"; a request
// that is not an object with "not the form expected". Missing or null lists come back empty.
struct homeRequest {
  std::string place;
  std::vector<machine> machines;
};
base::Result<homeRequest> parseHomeRequest(const base::OJson& req);

// The first rule the home breaks, as the message a phone is shown; none when it is acceptable.
base::Error validateHome(const std::string& place, const std::vector<machine>& machines);

// Checks a KVM's settings in a fixed order. field is empty when they are acceptable; otherwise
// it names the first bad one (kind, origin, user, pin, board or login) and message says why.
struct kvmProblem {
  std::string field, message;
};
kvmProblem validateKVM(const kvmConfig& k);

// Where a KVM answers: "http" or "https", and the host and port to dial ("host:443",
// "[fe80::1]:8443"), the scheme's port filling in for a missing one.
struct originAddr {
  std::string scheme, hostPort;
};
// Accepts only scheme://host[:port] written plainly: lower-case scheme, no user, path, query
// or fragment, a port in canonical decimal. nullopt for anything else.
std::optional<originAddr> splitOrigin(std::string_view origin);

// Whether line is an acceptable pinned host key: an authorized-keys line that the SSH library
// reads, or "<type> <base64 blob> [comment]" whose blob starts with that same type name, so
// that key types the library does not know can still be pinned.
bool hostKeyLine(std::string_view line);

// Puts the stored login of current in place of each "keep" (same machine id, KVM kind, origin
// and user) and checks that every other login opens with seal; the first failure is the
// message for the phone.
base::Error resolveLogins(const channel::PrivateKey& seal, std::vector<machine>& ms,
                          const homeFile& current);

// The JetKVMs' MQTT logins that a new home brings, once they are stored in mqtt.json: written
// says the file was rewritten; undo writes the previous logins back (after a failed write of
// the home); apply gives the new logins to the broker. Empty functions do nothing.
struct loginsChange {
  bool written = false;
  std::function<void()> undo, apply;
};

}  // namespace vantoric
