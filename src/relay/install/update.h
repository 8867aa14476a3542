// update.h: the self-update. A release is described by latest.json, signed with Ed25519 by a
// key built into the program; the release file is checked by size, SHA-256 and by asking it
// its version before it replaces the running executable, whose previous file stays as .old.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/log.h"
#include "base/time.h"

namespace vantoric {

// A release version: year.month.number.
struct releaseVersion {
  int year = 0, month = 0, number = 0;
  auto operator<=>(const releaseVersion&) const = default;
};
// Matches ^(\d{4})\.(0[1-9]|1[0-2])\.(\d{1,6})$; anything else is none.
std::optional<releaseVersion> parseRelease(std::string_view text);

// The build's system ("linux") and architecture ("amd64", "arm64", ...), and the platform key
// they make ("linux-amd64") under which latest.json names this build's file.
std::string updateSystem();
std::string updateArch();
std::string updatePlatform();

// What the build carries, from the CMake cache (update_keys.cpp, compiled per executable):
// the trusted keys as standard base64 separated by blanks, commas or semicolons (may be
// empty), and the default update addresses in the same form.
extern const char* const updateKeysText;
extern const char* const updateAddressesText;
// The environment variable that replaces the built-in addresses (trust stays with the keys).
inline constexpr const char* updateAddressesEnv = "VANTORIC_UPDATE_ADDRESSES";

// Splits a list written with blanks, commas or semicolons between its items.
std::vector<std::string> splitUpdateList(std::string_view text);
// Decodes the keys' texts into raw 32-byte keys. Error: "update key %d is not the base64 of a
// %d-byte Ed25519 public key" (position from 1, 32).
base::Result<std::vector<std::string>> decodeUpdateKeys(const std::vector<std::string>& texts);
// The built-in keys, decoded; the error as above.
base::Result<std::vector<std::string>> builtInUpdateKeys();
// The update addresses: the environment variable's list when it is set and not blank, else
// the built-in ones.
std::vector<std::string> updateAddresses(
    const std::function<std::string(const std::string&)>& getenv);

// Runs the system's service control command (systemctl) with the given arguments; an error
// when it could not run or did not succeed.
using serviceRunFunc = std::function<base::Error(const std::vector<std::string>&)>;
inline constexpr const char* relayUnitName = "vantoric-relay.service";

// Restarting the service after an update, and putting the old file back when it does not
// stay up.
struct serviceRestart {
  serviceRunFunc run;
  std::function<void(base::Duration)> sleep = [](base::Duration d) {
    std::this_thread::sleep_for(d);
  };
  // Restarts the unit, then checks 20 times a second apart that it is active. When the
  // restart or a check fails, renames old over executable and restarts once more; the error
  // says which happened.
  base::Error restartOrRollBack(const std::string& executable, const std::string& old) const;
};

// Everything one update run needs; newUpdateEnv fills it for the real program, tests set it.
struct updateEnv {
  std::vector<std::string> addresses;  // base addresses, tried in order
  std::vector<std::string> keys;       // trusted raw Ed25519 public keys (32 bytes each)
  std::string version;                 // the running program's version
  std::string platform;                // the platform key
  std::string executable;              // the running executable, links resolved
  bool check = false;                  // only report what would be done
  base::WriteFunc out;                 // report lines
  // Runs a file with the single argument "version"; its trimmed output.
  std::function<base::Result<std::string>(const std::string&)> versionRunner;
  std::optional<serviceRestart> restart;          // restart the service after replacing the file
  base::Duration metaWithin = 30 * base::Second;  // both latest.json and its signature
  base::Duration downloadWithin = 15 * base::Minute;  // the release file
};

struct updateResult {
  bool replaced = false;
  std::string newVersion;  // set when replaced
};

// Tries each address in turn until one answers with a result that another site cannot change.
// Errors: "this build has no update key, so it cannot check or install updates", "no update
// address", "bad update address %q", the last address's error, or "none of the %d update
// addresses worked, the last: %s". The running executable is changed only when replaced is
// true, and no temporary file stays behind in any case.
base::Result<updateResult> runUpdate(std::stop_token ctx, const updateEnv& env);

// True when sig (standard base64 of 64 bytes, surrounding white space ignored) is a plain
// Ed25519 signature over data by one of keys.
bool verifySignature(const std::vector<std::string>& keys, std::string_view data,
                     std::string_view sig);
// Resolves a release file's path against the base address. Error: "the path %q is not a
// path under the release site" for an empty path, one with a scheme or host, a leading "/",
// "..", a query or a fragment, or "%2e", "%2f" or "%5c" in either case (an encoded ".", "/" or
// "\": a site that decodes before it resolves could climb with them).
base::Result<std::string> releaseFileURL(const std::string& base, const std::string& path);
// Runs path with "version" (10 s at most); its output trimmed. Error: the run's.
base::Result<std::string> execVersion(const std::string& path);
// A uniformly random duration in [0, d).
base::Duration randomJitter(base::Duration d);

// The real environment: built-in keys and addresses, this program's version, platform and
// executable, execVersion, and with restartService a serviceRestart over systemctl.
base::Result<updateEnv> newUpdateEnv(bool check, bool restartService, const base::WriteFunc& out);

// One unattended update: runUpdate with the real environment, its lines logged as
// "update: %s" and an error as "update: %v".
base::Result<bool> updateOnce(std::stop_token ctx, const base::LogFunc& logf);

// The daily loop: sleeps jitter(6 h), runs update, then sleeps 24 h and again. sleep returns
// false when ctx ended. Returns true as soon as an update replaced the executable, false when
// ctx ended.
bool updateDaily(std::stop_token ctx,
                 const std::function<bool(std::stop_token, base::Duration)>& sleep,
                 const std::function<base::Duration(base::Duration)>& jitter,
                 const std::function<base::Result<bool>(std::stop_token)>& update,
                 const base::LogFunc& logf);

// The update's temporary files, made in the executable's directory: ".vantoric-update-",
// 16 lower-case hex digits and the executable's extension (".exe" or none).
bool isUpdateTempName(std::string_view name, std::string_view ext);

// From update_linux.cpp and update_windows.cpp: the running executable's path with links
// resolved, and a serviceRunFunc that runs systemctl found on PATH.
base::Result<std::string> runningExecutable();
serviceRunFunc systemctlRunner();
// The characters that end a folder's name in a path: "/" (and "\" on Windows).
std::string_view pathSeparators();
// Why relay update cannot restart the service here, as its usage error ("--restart-service is
// for systemd, on Linux"); empty where it can.
std::string restartServiceRefusal();

// Puts the checked new file tmp in place of executable, whose previous file becomes old; on
// failure the previous file is back under executable's name, and the error says what failed
// ("rename %s %s: %s"). check runs a file where it now is and says why it is not the release.
// On Linux the two renames are all: the file was checked as tmp and stays the same file. On
// Windows a running executable can be renamed but neither replaced nor removed, so an old file
// still running (a relay started before the last update) is first moved aside for a later run
// to remove; the new file is checked again at executable's path, and put back when it fails.
base::Error replaceExecutable(const std::string& executable, const std::string& tmp,
                              const std::string& old,
                              const std::function<base::Error(const std::string&)>& check);

// An update holds a lock on its temporary file while it runs, so that another run can tell
// a file in use from one that a killed run left. lockUpdateTemp locks the file just made at
// path and open as file through a read-only handle of its own (the file must be able to run
// once file is closed), held until the returned lock goes; none when path no longer names
// file's file or someone else holds it, as when another run took it for stale: make another.
class updateTempLock {
 public:
  virtual ~updateTempLock() = default;
};
base::Result<std::unique_ptr<updateTempLock>> lockUpdateTemp(const std::string& path,
                                                             const base::NewFile& file);
// Removes the regular files in dir named as the update's temporary files with ext that no
// run holds (on Windows also the old files moved aside that no longer run). Links, other kinds
// of file and other names are left alone; errors are ignored, for the next run to try again.
void removeStaleUpdateTemps(const std::string& dir, const std::string& ext);

}  // namespace vantoric
