// scan.h: the LAN neighbours the system already knows (its neighbour table), with their MAC
// addresses and reverse-lookup names, to help fill in the home. Nothing is sent to find hosts.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"

namespace vantoric {

// One neighbour.
struct Host {
  std::string ip;
  std::string mac;    // aa:bb:cc:dd:ee:ff
  std::string iface;  // "interface" in JSON; not a field name, as Windows headers define it
  std::string name;   // empty when reverse lookup found none in time
};

// The keys ip, mac, interface and, when found, name, in that order.
base::OJson hostJSON(const Host& h);
base::OJson hostsJSON(const std::vector<Host>& hosts);

// systemARP's error where the system has no neighbour table this program can read.
extern const base::Error errNotSupported;

// The neighbour table: IPv4 and IPv6 neighbours with a unicast hardware address whose entry
// is usable (not incomplete or failed), ordered by address family, interface and address.
// Errors: errNotSupported, or why the table could not be read.
base::Result<std::vector<Host>> systemARP();
using arpFunc = std::function<base::Result<std::vector<Host>>()>;

// The entries of /proc/net/arp text, the table's fallback source.
std::vector<Host> parseProcARP(std::string_view text);

// The PTR names of an address through the system's resolver; empty when there are none. The
// resolver is told to give up by deadline (to the second; a name service other than DNS may
// still take longer).
std::vector<std::string> reverseLookup(const std::string& ip, base::MonoTime deadline);
// A look-up must end by its deadline; addNames waits for it to end.
using lookupFunc =
    std::function<std::vector<std::string>(const std::string& ip, base::MonoTime deadline)>;

// Fills in name where lookup answers within timeout, all hosts looked up at once, each on a
// task of its own. Answers after the deadline are dropped; every look-up has ended when this
// returns.
void addNames(std::vector<Host>& hosts, const lookupFunc& lookup = reverseLookup,
              base::Duration timeout = 2 * base::Second);

struct scanResult {
  std::vector<Host> hosts;
  bool cut = false;  // the table held more than the limit
};
// Reads the table, keeps the first limit entries when limit > 0 and names them. The table's
// error is returned as it is, so errNotSupported can be told apart.
base::Result<scanResult> scanHosts(int limit);
base::Result<scanResult> scanHosts(int limit, const arpFunc& table, const lookupFunc& lookup);

// `scan [--json]`: the whole table as one line of JSON.
base::Error cmdScan(const std::vector<std::string>& args, const base::WriteFunc& out);
base::Error runScan(const std::vector<std::string>& args, const base::WriteFunc& out,
                    const arpFunc& table, const lookupFunc& lookup);

}  // namespace vantoric
