#include <sys/socket.h>
#include <unistd.h>

#include "relay/machines/sshclient.h"

namespace vantoric {

void shutdownSocket(int fd) { ::shutdown(fd, SHUT_RDWR); }

void closeSocket(int fd) { ::close(fd); }

}  // namespace vantoric
