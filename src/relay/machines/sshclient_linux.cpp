// sshclient_linux.cpp: SSH client connections to the home's machines: signing in over a socket we
// dialled ourselves, with pinned host keys and the relay's own key, and running one command per
// session, on Linux.
#include <sys/socket.h>
#include <unistd.h>

#include "relay/machines/sshclient.h"

namespace vantoric {

void shutdownSocket(int fd) { ::shutdown(fd, SHUT_RDWR); }

void closeSocket(int fd) { ::close(fd); }

}  // namespace vantoric
