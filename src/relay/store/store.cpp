// store.cpp: the relay's state directory: where it is, the guard beside an installed service, its
// lock shared with other processes, JSON records and the three key files.
#include "relay/store/store.h"

#include <filesystem>

#include "base/file.h"
#include "base/format.h"
#include "base/net.h"
#include "base/text.h"

namespace vantoric {

using base::Error;
using base::Errorf;

namespace {

std::string joinPath(std::string a, const std::string& b) {
  if (!a.empty() && a.back() != '/') a += '/';
  return a + b;
}

}  // namespace

base::Result<std::string> relayStateDir(const std::string& state, const getenvFunc& getenv,
                                        int euid,
                                        const std::function<base::Result<std::string>()>& home) {
  if (!state.empty()) return {state, {}};
  if (std::string sd = getenv("STATE_DIRECTORY"); !sd.empty())
    return {sd.substr(0, sd.find(':')), {}};
  if (stateUnderProgramData) return windowsStateDir(getenv);
  if (euid != 0) {
    std::string xdg = getenv("XDG_STATE_HOME");
    if (!xdg.empty() && xdg[0] == '/') return {joinPath(joinPath(xdg, "vantoric"), "relay"), {}};
    auto [h, err] = home();
    if (err || h.empty())
      return {{}, Error::New("cannot work out a state directory; use --state")};
    return {joinPath(h, ".local/state/vantoric/relay"), {}};
  }
  return {superuserStateDir(), {}};
}

base::Result<std::string> windowsStateDir(const getenvFunc& getenv) {
  std::string pd = getenv("ProgramData");
  if (pd.empty())
    return {{}, Error::New("cannot work out a state directory: %ProgramData% is not set; use --state")};
  if (pd.back() != '\\' && pd.back() != '/') pd += '\\';
  return {pd + "vantoric\\relay", {}};
}

Error serviceStateRefusal(const std::string& subcommand, const std::string& state,
                          const getenvFunc& getenv, int euid,
                          const std::function<bool(const std::string&)>& lstat) {
  if (!state.empty() || !getenv("STATE_DIRECTORY").empty() || euid == 0 ||
      stateUnderProgramData)
    return {};
  std::string dir = superuserStateDir();
  if (!lstat(dir)) return {};
  return Errorf(
      "the relay service on this machine keeps its state in %s, which this user cannot open, so "
      "this would work on another relay: run `sudo %s`, or give --state for a relay of your own",
      dir, std::string(base::Trim("vantoric relay " + subcommand)));
}

relayStore::relayStore(std::string d, int e)
    : dir(std::move(d)), euid(e), owner(fileOwner), chown(chownPath),
      readFile(base::ReadFileNoFollow) {}

std::string relayStore::path(const std::string& name) const { return joinPath(dir, name); }

Error relayStore::own(const std::string& p) {
  if (euid != 0) return {};
  fileOwnerInfo o = owner(dir);
  if (!o.ok) return {};
  return chown(p, o.uid, o.gid);
}

base::Result<std::function<void()>> relayStore::lock() {
  std::unique_lock lk(mu_);
  std::string p = path("state.lock");
  // Not following a planted link: as the superuser that would create a file anywhere. Nor
  // waiting on a FIFO, which would hold every operation that locks.
  auto [fd, oerr] = openLockFile(p);
  if (oerr) return {nullptr, oerr};
  if (Error err = own(p)) {
    closeLockFile(fd);
    return {nullptr, err};
  }
  if (Error err = lockFile(fd)) {
    closeLockFile(fd);
    return {nullptr, err};
  }
  lk.release();
  return {[this, fd] {
            // Closing the descriptor releases the lock even when the unlock itself failed.
            (void)unlockFile(fd);
            closeLockFile(fd);
            mu_.unlock();
          },
          {}};
}

Error relayStore::write(const std::string& name, std::string_view data) {
  {
    std::lock_guard lk(heldMu_);
    if (held_.count(name))
      return Errorf("%s is not written over: it could not be read nor moved aside", name);
  }
  std::string p = path(name);
  if (Error err = base::WriteFileAtomic(p, data, 0600)) return err;
  return own(p);
}

Error relayStore::writeJSON(const std::string& name, const base::Json& v) {
  return write(name, base::JSONIndent(v));
}

Error relayStore::writeJSON(const std::string& name, const base::OJson& v) {
  return write(name, base::JSONIndent(v));
}

base::Result<bool> relayStore::readJSON(const std::string& name, base::OJson& dst) {
  auto [data, err] = readFile(path(name), maxStateFile);
  if (err) {
    if (base::IsNotExist(err)) return {false, {}};
    return {false, err};
  }
  auto [v, perr] = base::ParseJSON(data, base::fileJSONLimits);
  if (perr) return {false, Errorf("%s: %w", name, perr)};
  dst = std::move(v);
  return {true, {}};
}

base::Result<std::string> relayStore::setAside(const std::string& name) {
  std::string aside = path(name + ".bad");
  if (Error err = base::RenameFile(path(name), aside)) {
    std::lock_guard lk(heldMu_);
    held_.insert(name);
    return {{}, err};
  }
  return {aside, {}};
}

void setAsideLogged(relayStore& st, const std::string& name, const Error& why,
                    const base::LogFunc& logf) {
  auto [aside, err] = st.setAside(name);
  if (err)
    logf("the unreadable %s stays where it is and is not written over: %v", name, err);
  else
    logf("the unreadable %s is kept as %s (%v)", name, aside, why);
}

base::Result<channel::Identity> relayStore::identity() {
  std::string p = path("identity.pem");
  auto l = channel::LoadOrCreate(p);
  if (l.err) return {{}, l.err};
  if (l.created)
    if (Error err = own(p)) return {{}, err};
  return {l.value, {}};
}

base::Result<channel::PrivateKey> relayStore::sealKey() {
  std::string p = path("seal.pem");
  auto l = channel::LoadOrCreateSealKey(p);
  if (l.err) return {{}, l.err};
  if (l.created)
    if (Error err = own(p)) return {{}, err};
  return {l.value, {}};
}

Error relayStore::sshKey(const std::string& host, sshSigner* signer, std::string* line) {
  std::string keyPath = path("ssh_ed25519");
  auto [pem, rerr] = readFile(keyPath, maxStateFile);
  if (rerr && !base::IsNotExist(rerr)) return rerr;
  if (rerr) {
    auto [fresh, gerr] = newEd25519PEM("vantoric-relay@" + host);
    if (gerr) return gerr;
    auto [key, perr] = parseSSHPrivateKey(fresh);
    if (perr) return Errorf("ssh_ed25519: %w", perr);
    std::string l = sshPublicLine(key, host);
    if (Error err = write("ssh_ed25519", fresh)) return err;
    if (Error err = write("ssh_ed25519.pub", l + "\n")) return err;
    *signer = key;
    *line = l;
    return {};
  }
  auto [key, perr] = parseSSHPrivateKey(pem);
  if (perr) return Errorf("ssh_ed25519: %w", perr);
  std::string computed = sshPublicLine(key, host);
  *signer = key;
  auto [pub, puberr] = readFile(path("ssh_ed25519.pub"), maxStateFile);
  if (!puberr && !base::Trim(pub).empty()) {
    *line = base::Trim(pub);
    return {};
  }
  if (Error err = write("ssh_ed25519.pub", computed + "\n")) return err;
  *line = computed;
  return {};
}

base::Result<relayKeys> relayStore::prepare() {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return {{}, Errorf("create %s: %s", dir, ec.message())};
  // create_directories leaves the mode to the umask; the state holds private keys.
  if (Error err = makePrivateDir(dir)) return {{}, err};
  relayKeys k;
  auto [id, ierr] = identity();
  if (ierr) return {{}, ierr};
  k.id = id;
  if (auto [seal, serr] = sealKey(); serr) return {{}, serr};
  k.host = relayHostname();
  if (Error err = sshKey(k.host, &k.signer, &k.sshLine)) return {{}, err};
  return {k, {}};
}

}  // namespace vantoric
