// sshclient_windows.cpp: the SSH client's socket calls on Windows, where a socket is a Winsock
// handle rather than a file descriptor.
#include "base/sys_windows.h"
#include "relay/machines/sshclient.h"

namespace vantoric {

void shutdownSocket(int fd) { ::shutdown(SOCKET(fd), SD_BOTH); }

void closeSocket(int fd) { ::closesocket(SOCKET(fd)); }

}  // namespace vantoric
