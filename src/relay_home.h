// relay_home.h: the home description: a place name and the machines the relay looks after,
// kept in home.json and replaced whole by a phone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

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

}  // namespace vantoric
