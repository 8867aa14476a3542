// udp.cpp: a phone's UDP side of the find exchange.
#include "support/udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vantoric::testing {

// Sends the find datagram as a client would and reads what comes back. Sockets are returned open,
// for the caller to close. Trouble with making a socket or sending shows as a test failure, while
// recvText reports silence only by an empty string.
std::string findBytes() {
  std::string b = "vantoric relay 1 find";
  b.resize(256, '\0');
  return b;
}

int udpSocket(const Netns& ns, const std::string& bindIP) {
  int fd = -1;
  // A socket stays in the namespace it was made in, so sendTo and recvText need no ns.run.
  base::Error err = ns.run([&] {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, bindIP.c_str(), &sa.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      fd = -1;
    }
  });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_GE(fd, 0) << "bind " << bindIP;
  return fd;
}

void sendTo(int fd, const std::string& b, const std::string& toIP, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, toIP.c_str(), &sa.sin_addr);
  ASSERT_EQ(sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
            ssize_t(b.size()))
      << strerror(errno);
}

std::string recvText(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A timeout gives 0 and an error -1; both return empty.
  if (poll(&p, 1, 30000) != 1) return "";
  char buf[2048];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

}  // namespace vantoric::testing
