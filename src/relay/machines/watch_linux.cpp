// watch_linux.cpp: the machine watcher: every round it looks at each machine of the home over SSH
// (reachability, sign-in with pinned host keys, numbers and Claude Code sessions) and keeps what it
// saw for the state message, the history and the phone keys, on Linux.
#include <arpa/inet.h>

#include <cstring>

#include "base/netif.h"
#include "relay/machines/watch.h"

namespace vantoric {

std::string sshServerDir() { return "/etc/ssh"; }

base::Result<std::vector<std::string>> interfaceIPs() {
  auto [ifs, err] = listIfaces();
  if (err) return {{}, err};
  std::vector<std::string> out;
  for (const auto& i : ifs) {
    for (const auto& a : i.Addrs) {
      char buf[INET6_ADDRSTRLEN] = {};
      int fam = a.ip.size() == 4 ? AF_INET : AF_INET6;
      if (a.ip.size() != 4 && a.ip.size() != 16) continue;
      if (inet_ntop(fam, a.ip.data(), buf, sizeof buf)) out.push_back(buf);
    }
  }
  return {out, {}};
}

bool parseIP(const std::string& host, std::string* ip, bool* loopback) {
  unsigned char b[16];
  if (inet_pton(AF_INET, host.c_str(), b) == 1) {
    ip->assign(reinterpret_cast<char*>(b), 4);
  } else if (inet_pton(AF_INET6, host.c_str(), b) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, mapped, 12) == 0)
      ip->assign(reinterpret_cast<char*>(b + 12), 4);
    else
      ip->assign(reinterpret_cast<char*>(b), 16);
  } else {
    return false;
  }
  static const std::string v6loop("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\1", 16);
  *loopback = (ip->size() == 4 && static_cast<unsigned char>((*ip)[0]) == 127) || *ip == v6loop;
  return true;
}

}  // namespace vantoric
