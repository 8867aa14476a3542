// udp.h: a phone's UDP side of the find exchange, on sockets made inside a test's network
// namespace.
#pragma once

#include <string>

#include "support/netns.h"

namespace vantoric::testing {

// The find datagram: "vantoric relay 1 find" and zero bytes up to 256 bytes.
std::string findBytes();
// A UDP socket made inside ns and bound to bindIP, port 0; -1 (and a test failure) when not.
int udpSocket(const Netns& ns, const std::string& bindIP);
// Sends b to toIP:port; a short send fails the test.
void sendTo(int fd, const std::string& b, const std::string& toIP, int port);
// The next datagram; empty when none comes within the hang guard (30 s).
std::string recvText(int fd);

}  // namespace vantoric::testing
