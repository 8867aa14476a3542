// store.h: the relay's state directory: where it is, the guard beside an installed
// service, its lock shared with other processes, JSON records and the three key files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "channel/identity.h"
#include "relay/store/changes.h"
#include "relay/store/sshkey.h"

namespace vantoric {

using getenvFunc = std::function<std::string(const std::string&)>;

// Resolves the state directory: --state, then STATE_DIRECTORY (up to the first ':'), then the
// per-user or superuser location. home returns the user's home directory or an error.
base::Result<std::string> relayStateDir(const std::string& state, const getenvFunc& getenv,
                                        int euid,
                                        const std::function<base::Result<std::string>()>& home);

// The superuser's state directory on this system.
std::string superuserStateDir();
// %ProgramData%\vantoric\relay, the state of the Windows relay and its service.
base::Result<std::string> windowsStateDir(const getenvFunc& getenv);
// True on Windows, where the state directory is windowsStateDir's for every user.
extern const bool stateUnderProgramData;

// Refuses to work beside an installed service's state that this user cannot reach. lstat
// reports whether a path exists (without following a final link).
base::Error serviceStateRefusal(const std::string& subcommand, const std::string& state,
                                const getenvFunc& getenv, int euid,
                                const std::function<bool(const std::string&)>& lstat);

// The largest state file read. A full home's history at its largest is about 16 MiB, and the
// series of machines that left the home stay in it for a day, so twice that must fit with room
// to spare; a file past the bound is damage, refused before it costs its size in memory.
inline constexpr int64_t maxStateFile = int64_t(64) << 20;

struct relayKeys {
  channel::Identity id;
  std::string host;
  sshSigner signer;
  std::string sshLine;
};

// The system's file-lock and owner calls, one implementation per system. An owner is the
// system's user and group numbers, held wide enough for any system's.
// Opens (creating, 0600) state.lock at path as base::OpenRegular does, for lockFile.
base::Result<int> openLockFile(const std::string& path);
void closeLockFile(int fd);
base::Error lockFile(int fd);
base::Error unlockFile(int fd);
// Gives the state directory mode 0700; one this user may not change is left as it is.
base::Error makePrivateDir(const std::string& dir);
struct fileOwnerInfo {
  uint32_t uid = 0;
  uint32_t gid = 0;
  bool ok = false;
};
fileOwnerInfo fileOwner(const std::string& path);
base::Error chownPath(const std::string& path, uint32_t uid, uint32_t gid);

// Records of the paired devices, admission keys and the open pairing, defined after the class.
struct deviceRec;
struct admitRec;
struct pairing;
template <class T>
struct lookup;

class relayStore {
 public:
  relayStore(std::string dir, int euid);

  std::string dir;
  int euid;
  std::function<fileOwnerInfo(const std::string&)> owner;
  std::function<base::Error(const std::string&, uint32_t, uint32_t)> chown;
  // Reads a state file of at most the given bytes: base::ReadFileNoFollow, or a test's own
  // that holds a read part-way.
  std::function<base::Result<std::string>(const std::string&, int64_t)> readFile;
  // Watches devices.json for deviceByID; empty, or a watch that cannot start: every check
  // looks at the file.
  watchFileFunc watchChanges = watchFile;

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
  // decode fails with "<name>: <decoder's message>". Only a regular file of at most
  // maxStateFile bytes is read (base::ReadFileNoFollow).
  base::Result<bool> readJSON(const std::string& name, base::OJson& dst);
  // For a file the relay starts without when it cannot be read: moves it to name + ".bad"
  // (replacing an older one) so the next write does not destroy it, and returns that path.
  // When it cannot be moved, every later write of name fails, so it is never written over.
  base::Result<std::string> setAside(const std::string& name);

  base::Result<channel::Identity> identity();
  base::Result<channel::PrivateKey> sealKey();
  // The SSH signer and its authorized-keys line; an edited comment in ssh_ed25519.pub is kept.
  base::Error sshKey(const std::string& host, sshSigner* signer, std::string* line);

 private:
  std::mutex mu_;  // serialises read-modify-write inside the process; taken before state.lock
  std::mutex heldMu_;           // guards held_; taken alone
  std::set<std::string> held_;  // unreadable files that could not be moved aside
  std::mutex devCacheMu_;  // guards the last decoded devices.json; taken alone
  bool devCached_ = false;
  std::string devCacheBytes_;
  std::vector<deviceRec> devCache_;
  // The file's stamp taken before devCacheBytes_ were read, so the list is never older than
  // the stamp; devStamped_ is false when that stat failed.
  bool devStamped_ = false;
  base::FileStamp devStamp_;
  // deviceByID's watch of devices.json, started at its first call. While it tells of no
  // change, the list decoded for devCheckedStamp_ answers without a look at the file.
  // devSeq_ counts the changes it told of, so that a check begun before one is not taken as
  // current.
  bool devWatchTried_ = false;
  std::unique_ptr<fileChanges> devWatch_;
  bool devChecked_ = false;
  base::FileStamp devCheckedStamp_;
  uint64_t devSeq_ = 0;

  // ---- Devices, admission keys, removals, the open pairing and the link flag ----
  // Operations marked "locked" take lock() from their load to their write; the others take no
  // lock and must not be called with it held unless marked "caller holds lock()". A record
  // file that does not decode fails with its name and nothing is written.
 public:
  // devices.json in the order the devices were added; a missing file is an empty list.
  base::Result<std::vector<deviceRec>> loadDevices();
  // The device whose key is pub (the 65-byte point).
  lookup<deviceRec> findDevice(std::string_view pub);
  // The device with this id, for the check every request makes. While one stat shows
  // devices.json as it was when the list was last decoded, the answer comes from that list
  // without reading the file; any other change, by any process, is read. With the watch
  // running, the stat too is left out until it tells of a change.
  lookup<deviceRec> deviceByID(std::string_view id);
  // Locked. Adds the device of pub with PairedAt now and the caller's other fields, and takes
  // its id off the removed list. A key already listed returns its record unchanged. Fails
  // with errTooManyAccounts when rec's account would be the 65th; the completed record comes
  // back also when a write fails.
  base::Result<deviceRec> addDeviceWith(std::string_view pub, base::Time now, deviceRec rec);
  // Locked. Sets the device's account and sync where the given ones are not empty.
  base::Error setAccount(const std::string& id, const std::string& account,
                         const std::string& sync);
  // Locked. A known device paired again with a code: full rights, no admission key, PairedAt
  // now, account and sync where given. False when no device has the id.
  base::Result<bool> pairAgain(const std::string& id, const std::string& account,
                               const std::string& sync, base::Time now);
  // Locked. False when no device has the id; an unchanged value is not written.
  base::Result<bool> setAsked(const std::string& id, const std::string& asked);
  base::Result<bool> setSSHKey(const std::string& id, const std::string& line);
  // Stores "use" for "use" and empty for anything else.
  base::Result<bool> setRole(const std::string& id, const std::string& role);
  // Locked. Marks the id removed, then drops the device; false when it was not listed.
  base::Result<bool> removeDevice(const std::string& id);
  // The distinct non-empty accounts of all devices, in ascending byte order.
  base::Result<std::vector<std::string>> accounts();

  // removed.json, oldest first, at most 256 ids.
  base::Result<std::vector<std::string>> loadRemoved();
  // Caller holds lock().
  base::Error markRemoved(const std::string& id);
  base::Error unmarkRemoved(const std::string& id);
  // False together with the error when the list cannot be read.
  base::Result<bool> wasRemoved(const std::string& id);

  // admits.json in the order the keys were added; at most 8.
  base::Result<std::vector<admitRec>> loadAdmits();
  lookup<admitRec> findAdmit(const std::string& id);
  // Locked. Adds the admission key pub (owner: the owner's key, empty for none), first
  // dropping the key whose id is replaces. Returns the new key's id; fails with
  // errTooManyAdmits, writing nothing, when 8 keys would remain besides it.
  base::Result<std::string> addAdmit(std::string_view pub, std::string_view owner,
                                     const std::string& replaces, const std::string& by,
                                     base::Time now);
  // Locked. False when no key has the id.
  base::Result<bool> removeAdmit(const std::string& id);

  // The pairing of pairing.json when it is open at now: before Expires, fewer than 5 tries and
  // a 10-character code. A missing or invalid pairing is not open and no error.
  lookup<pairing> loadPairing(base::Time now);
  // Locked. Replaces any earlier pairing.
  base::Error openPairing(const std::string& code, int64_t expires, int tries);
  // Locked. Counts a wrong proof against the open pairing with this code and returns the tries
  // left (4, 3, 2, 1, then 0 with the pairing deleted); 0 when no such pairing is open.
  base::Result<int> wrongTry(const std::string& code, base::Time now);
  // Locked. Deletes pairing.json; a missing file is no error.
  base::Error clearPairing();
  // The deletion alone; caller holds lock().
  base::Error removePairing();

  // Whether link.json exists, decodes and says the backend link is up.
  bool linkUp();
};

// setAside for a file that could not be read (why), with a log line that says where it went
// or that it stays and is not written over.
void setAsideLogged(relayStore& st, const std::string& name, const base::Error& why,
                    const base::LogFunc& logf);

// "too many different accounts": more than 64 distinct accounts among the devices.
extern const base::Error errTooManyAccounts;
// "too many admission keys": the relay holds 8 already.
extern const base::Error errTooManyAdmits;

// A value that may be absent: found is false (and value empty) when it is not there.
template <class T>
struct lookup {
  T value{};
  bool found = false;
  base::Error err;
};

// One paired phone in devices.json.
struct deviceRec {
  std::string ID;        // channel id of Key
  std::string Name;      // as the phone gave it
  std::string Key;       // channel public key, unpadded base64url
  int64_t PairedAt = 0;  // Unix seconds of pairing, joining or pairing again
  std::string Account;   // the rest are left out of the file when empty
  std::string Admit;     // id of the admission key it joined with
  std::string Sync;
  std::string Role;    // "use", or empty for a managing device
  std::string Asked;   // "use" or "manage", as asked when it last joined
  std::string SSHKey;  // one authorized-keys line

  // "use" or "manage".
  std::string right() const;
  // It asked to use only.
  bool askedUse() const;
};

// One admission key in admits.json.
struct admitRec {
  std::string ID;
  std::string Key;  // unpadded base64url
  int64_t AddedAt = 0;
  std::string By;     // id of the device that added it
  std::string Owner;  // owner's key, unpadded base64url; left out when empty
};

// pairing.json: the code opened by relay pair.
struct pairing {
  std::string Code;
  int64_t Expires = 0;  // Unix seconds at which the code stops being valid
  int Tries = 0;        // wrong proofs so far
};

// link.json: whether the backend link is up, written at each change.
struct linkFile {
  bool Up = false;
  int64_t At = 0;
};

// Records as written (declared order, empty optional fields left out) and read (keys in any
// case; unknown keys ignored). Readers record a wrong type in r.
base::OJson toJSON(const deviceRec& d);
base::OJson toJSON(const admitRec& a);
base::OJson toJSON(const pairing& p);
base::OJson toJSON(const linkFile& l);
void fromJSON(base::JSONReader& r, deviceRec& d);
void fromJSON(base::JSONReader& r, admitRec& a);
void fromJSON(base::JSONReader& r, pairing& p);
void fromJSON(base::JSONReader& r, linkFile& l);

// The operating system's host name, or "relay" when it is empty or cannot be read.
std::string relayHostname();

}  // namespace vantoric
