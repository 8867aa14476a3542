// sshclient.h: SSH client connections to the home's machines: signing in over a socket we
// dialled ourselves, with pinned host keys and the relay's own key, and running one command per
// session. The one file that knows the SSH library's client side.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "relay/codes/codes.h"
#include "relay/store/sshkey.h"

namespace vantoric {

// The host-key algorithms to offer, without repeats: the pins' own types in order (an
// "ssh-rsa" pin stands for rsa-sha2-512 and rsa-sha2-256), then every other one we know. The
// SHA-1 "ssh-rsa" signature is never offered.
std::vector<std::string> hostKeyAlgorithms(const std::vector<pinKey>& pins);

// A connected socket that is closed when dropped, unless released to the SSH library.
class ownedSocket {
 public:
  ownedSocket() = default;
  explicit ownedSocket(int fd) : fd_(fd) {}
  ownedSocket(ownedSocket&& o) noexcept : fd_(o.release()) {}
  ownedSocket& operator=(ownedSocket&& o) noexcept;
  ~ownedSocket();
  int get() const { return fd_; }
  int release();

 private:
  int fd_ = -1;
};

// Dials network ("tcp") address within timeout.
using dialFunc = std::function<base::Result<ownedSocket>(
    const std::string& network, const std::string& addr, base::Duration timeout)>;
// The real one, with TCP_NODELAY set (each command would otherwise wait on delayed acks).
base::Result<ownedSocket> dialSocket(const std::string& network, const std::string& addr,
                                     base::Duration timeout);

// One signed-in connection. The SSH library's sessions are not thread-safe: every method but
// shutdown must be called by one thread at a time, its owner. The session is freed with the
// last reference, on whichever thread drops it.
class sshClient {
 public:
  ~sshClient();
  sshClient(const sshClient&) = delete;
  sshClient& operator=(const sshClient&) = delete;

  // Safe from any thread: breaks the connection, so that a call in progress on the owner
  // fails soon after and every later one fails at once.
  void shutdown();

  struct impl;
  explicit sshClient(std::unique_ptr<impl> p);
  impl* get() const { return p_.get(); }

 private:
  std::unique_ptr<impl> p_;
};

// A verdict held for a machine until its settings change or a check lifts it: trying again
// could not help.
enum class sshVerdict { none, hostKeyChanged, refused };
// The code phones and log lines show for a verdict; none for none.
std::optional<errc> verdictCode(sshVerdict v);

// What connecting gave: a client, or a verdict the caller holds, or an error.
struct connectResult {
  connectResult() = default;
  connectResult(std::shared_ptr<sshClient> c, sshVerdict v, base::Error e, std::string off = "")
      : client(std::move(c)), verdict(v), err(std::move(e)), offered(std::move(off)) {}
  std::shared_ptr<sshClient> client;
  sshVerdict verdict = sshVerdict::none;
  base::Error err;
  // With hostKeyChanged: the key the machine offered, as its type and SHA-256 fingerprint.
  std::string offered;
};

// Runs the SSH handshake on sock as user, offering algos, accepting only a host key equal to
// one of pins and signing in with signer alone; all within timeout. The socket is closed on
// every failure.
connectResult sshConnect(ownedSocket sock, const std::string& user, const std::vector<pinKey>& pins,
                         const std::vector<std::string>& algos, const sshSigner& signer,
                         base::Duration timeout);

// What a command gave. err is set for a broken connection or a time-out (the connection is then
// shut down); an exit status other than 0 is not an error (-1: none was reported).
struct runResult {
  std::string out;
  int status = 0;
  bool over = false;
  base::Error err;
};
extern const base::Error errNoAnswer;  // "no answer to a command in time"

// Runs cmd in a new session on c, with stdinData (if any) as its standard input, keeping at
// most limit bytes of its standard output and discarding its standard error; gives up after
// timeout. Call on c's owner thread.
runResult sshRun(sshClient& c, const std::string& cmd, const std::string* stdinData, size_t limit,
                 base::Duration timeout);

// How a command run for its end went: startErr when the session could not be opened or the
// command not started; timedOut when it neither ended nor dropped within the limit; otherwise
// status is its exit status (-1: none came) and endErr says how a session that ended without
// one broke. The connection is shut down unless the command ended with a status.
struct execResult {
  base::Error startErr;
  bool timedOut = false;
  int status = -1;
  base::Error endErr;
};
// Runs cmd in a new session on c, giving its standard output and standard error, as they
// come, to sink; gives up after timeout. Call on c's owner thread.
execResult sshExec(sshClient& c, const std::string& cmd,
                   const std::function<void(const char*, size_t)>& sink, base::Duration timeout);

// Shuts a socket down for reading and writing (safe while another thread uses it).
void shutdownSocket(int fd);
void closeSocket(int fd);

}  // namespace vantoric
