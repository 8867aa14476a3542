// scan.cpp: the LAN neighbours the system already knows (its neighbour table), with their MAC
// addresses and reverse-lookup names, to help fill in the home.
#include "machine/scan.h"

#include <charconv>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/flags.h"
#include "base/task.h"
#include "base/output.h"
#include "base/text.h"
#include "machine/wake.h"

namespace vantoric {

// Returned by fromProcARP when /proc/net/arp cannot be opened and by the Windows systemARP on each
// call; scanHosts passes it on unchanged.
const base::Error errNotSupported = base::Error::New("not supported on this platform");

namespace {

// One trailing dot, the DNS root, is dropped: "nas.lan." becomes "nas.lan". A lone "." becomes
// empty, which addNames treats as no name.
std::string cleanName(std::string_view n) {
  n = base::Trim(n);
  if (!n.empty() && n.back() == '.') n.remove_suffix(1);
  return std::string(n);
}

}  // namespace

base::OJson hostJSON(const Host& h) {
  base::OJson j = base::OJson::object();
  j["ip"] = h.ip;
  j["mac"] = h.mac;
  j["interface"] = h.iface;
  if (!h.name.empty()) j["name"] = h.name;
  return j;
}

base::OJson hostsJSON(const std::vector<Host>& hosts) {
  base::OJson list = base::OJson::array();
  for (const auto& h : hosts) list.push_back(hostJSON(h));
  return list;
}

std::vector<Host> parseProcARP(std::string_view text) {
  // IP address  HW type  Flags  HW address  Mask  Device
  constexpr unsigned atfCom = 0x2;  // the entry is complete
  std::vector<Host> out;
  bool header = true;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A last line without a line feed leaves nl at npos; the whole rest is then consumed, so the
    // loop ends.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (header) {
      header = false;
      continue;
    }
    auto f = base::Fields(line);
    if (f.size() < 6) continue;
    std::string_view fl = f[2];
    // from_chars takes no "0x" in base 16: it would read the 0, stop at the x and fail the end
    // check below. "0x2" is parsed as "2".
    if (fl.substr(0, 2) == "0x") fl.remove_prefix(2);
    unsigned flags = 0;
    auto [end, ec] = std::from_chars(fl.data(), fl.data() + fl.size(), flags, 16);
    if (ec != std::errc() || end != fl.data() + fl.size()) continue;
    auto [mac, err] = parseMAC(f[3]);
    // The low bit of the first octet marks a group address, such as 01:00:5e:00:00:01 or
    // broadcast, which is no single host.
    if (err || !(flags & atfCom) || (mac[0] & 1)) continue;
    if (mac == macAddr{}) continue;
    out.push_back(Host{std::string(f[0]), formatMAC(mac), std::string(f[5]), ""});
  }
  return out;
}

// Each host must reach finish exactly once, with or without a name, since pending counts down from
// hosts.size() and the wait below ends early only at zero.
void addNames(std::vector<Host>& hosts, const lookupFunc& lookup, base::Duration timeout) {
  const base::MonoTime deadline = base::MonoNow() + timeout;
  // The look-ups write here, not into hosts; once the deadline has passed they write nothing.
  std::mutex mu;  // guards pending, closed and names
  std::condition_variable done;
  size_t pending = hosts.size();
  bool closed = false;
  std::map<size_t, std::string> names;
  auto finish = [&](size_t i, std::string name) {
    {
      std::lock_guard lk(mu);
      if (!closed && !name.empty() && base::MonoNow() < deadline) names[i] = std::move(name);
      // Counted even when the name is empty or dropped; otherwise one failed look-up would hold
      // the wait until the deadline.
      pending--;
    }
    done.notify_all();
  };
  base::TaskGroup lookups;
  for (size_t i = 0; i < hosts.size(); i++) {
    // i and ip are copied because the loop moves on while the task runs; the other captures refer
    // to this function's locals.
    bool started = lookups.Go("reverse lookup", [&, i, ip = hosts[i].ip](std::stop_token) {
      std::string name;
      try {
        auto found = lookup(ip, deadline);
        if (!found.empty()) name = cleanName(found[0]);
      } catch (...) {
        // A failed lookup only leaves the host without a name.
      }
      finish(i, std::move(name));
    });
    // No task will call finish for this host, so it is counted off here.
    if (!started) finish(i, "");
  }
  {
    std::unique_lock lk(mu);
    // The wait releases mu while it sleeps, so finish can take it. With no hosts the condition
    // already holds and it returns at once.
    done.wait_until(lk, deadline, [&] { return pending == 0; });
    closed = true;
    for (const auto& [i, name] : names) hosts[i].name = name;
  }
  // Runs after mu is released, as finish needs the lock to end. The tasks use locals of this
  // function, so it must not return before them.
  lookups.Wait();
}

base::Result<scanResult> scanHosts(int limit) { return scanHosts(limit, systemARP, reverseLookup); }

base::Result<scanResult> scanHosts(int limit, const arpFunc& table, const lookupFunc& lookup) {
  auto [hosts, err] = table();
  if (err) return {{}, err};
  scanResult r;
  // Zero or a negative limit keeps the whole table. With limit 2 and five hosts, the first two
  // stay and cut is set; cutting before addNames spares look-ups for the rest.
  if (limit > 0 && hosts.size() > static_cast<size_t>(limit)) {
    hosts.resize(static_cast<size_t>(limit));
    r.cut = true;
  }
  addNames(hosts, lookup);
  r.hosts = std::move(hosts);
  return {std::move(r), {}};
}

base::Error cmdScan(const std::vector<std::string>& args, const base::WriteFunc& out) {
  return runScan(args, out, systemARP, reverseLookup);
}

base::Error runScan(const std::vector<std::string>& args, const base::WriteFunc& out,
                    const arpFunc& table, const lookupFunc& lookup) {
  flagSet fs("scan");
  fs.boolean("json", true, "print JSON (the only format; accepted for symmetry)");
  auto [pos, err] = parseFlags(fs, args);
  if (err) return err;
  if (!pos.empty()) return newUsageError("usage: vantoric scan --json");
  auto [res, scanErr] = scanHosts(0, table, lookup);
  if (scanErr) return scanErr;
  return writeJSON(out, hostsJSON(res.hosts));
}

}  // namespace vantoric
