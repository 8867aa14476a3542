// relay_store.h: the relay's state directory: where it is, the guard beside an installed
// service, its lock shared with other processes, JSON records and the three key files.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "channel/identity.h"
#include "relay_sshkey.h"

namespace vantoric {

using getenvFunc = std::function<std::string(const std::string&)>;

// Resolves the state directory: --state, then STATE_DIRECTORY (up to the first ':'), then the
// per-user or superuser location. home returns the user's home directory or an error.
base::Result<std::string> relayStateDir(const std::string& state, const getenvFunc& getenv,
                                        int euid,
                                        const std::function<base::Result<std::string>()>& home);
std::string windowsStateDir(const getenvFunc& getenv, base::Error* err);

// The superuser's state directory on this system.
std::string superuserStateDir();

// Refuses to work beside an installed service's state that this user cannot reach. lstat
// reports whether a path exists (without following a final link).
base::Error serviceStateRefusal(const std::string& subcommand, const std::string& state,
                                const getenvFunc& getenv, int euid,
                                const std::function<bool(const std::string&)>& lstat);

struct relayKeys {
  channel::Identity id;
  std::string host;
  sshSigner signer;
  std::string sshLine;
};

// The system's file-lock and owner calls, one implementation per system.
base::Error lockFile(int fd);
base::Error unlockFile(int fd);
struct fileOwnerInfo {
  uid_t uid = 0;
  gid_t gid = 0;
  bool ok = false;
};
fileOwnerInfo fileOwner(const std::string& path);
base::Error chownPath(const std::string& path, uid_t uid, gid_t gid);

class relayStore {
 public:
  relayStore(std::string dir, int euid);

  std::string dir;
  int euid;
  std::function<fileOwnerInfo(const std::string&)> owner;
  std::function<base::Error(const std::string&, uid_t, gid_t)> chown;

  // Creates the directory (0700) and loads or creates identity.pem, seal.pem and the SSH key.
  base::Result<relayKeys> prepare();
  // Takes the in-process mutex, then an exclusive lock on state.lock (waiting for other
  // processes). The caller runs the returned function exactly once.
  base::Result<std::function<void()>> lock();
  // Gives path the directory's owner when running as the superuser.
  base::Error own(const std::string& path);
  std::string path(const std::string& name) const;
  // Atomic write (mode 0600), then own.
  base::Error write(const std::string& name, std::string_view data);
  // Two-space indented JSON with a final line break.
  base::Error writeJSON(const std::string& name, const base::Json& v);
  base::Error writeJSON(const std::string& name, const base::OJson& v);
  // found is false (and dst untouched) when the file does not exist; a file that does not
  // decode fails with "<name>: <decoder's message>".
  base::Result<bool> readJSON(const std::string& name, base::OJson& dst);

  base::Result<channel::Identity> identity();
  base::Result<channel::PrivateKey> sealKey();
  // The SSH signer and its authorized-keys line; an edited comment in ssh_ed25519.pub is kept.
  base::Error sshKey(const std::string& host, sshSigner* signer, std::string* line);

 private:
  std::mutex mu_;  // serialises read-modify-write inside the process; taken before state.lock
};

// The operating system's host name, or "relay" when it is empty or cannot be read.
std::string relayHostname();

// relay key: prints the SSH line, an empty line and the relay's fingerprint.
base::Error cmdRelayKey(relayStore& st, const base::WriteFunc& out);

}  // namespace vantoric
