// wine.h: the Windows build of the program run under Wine on this Linux machine, for tests of
// the Windows forms through the program itself. A test skips when either is missing.
#pragma once

#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace vantoric::testing {

// The 64-bit Wine loader of Debian (not on PATH there).
inline constexpr const char* wineLoader = "/usr/lib/wine/wine64";

// The Windows program: VANTORIC_WINDOWS_EXE, else build-windows/ of the checkout
// (scripts/windows.sh build).
std::string windowsExe();
// Why Windows programs cannot run here, or "" when they can.
std::string wineMissing();

// The Windows name of a path on this machine, through Wine's Z: drive ("Z:\tmp\x").
std::string winPath(const std::string& unixPath);

// A Wine prefix of its own, booted once, with its server kept running until the value goes, so
// that every program run in it starts at once and none of them starts a server that would hold
// on to a test's pipes. Ended with its server's -k and removed.
class WinePrefix {
 public:
  WinePrefix();
  ~WinePrefix();
  WinePrefix(const WinePrefix&) = delete;
  WinePrefix& operator=(const WinePrefix&) = delete;

  // What went wrong making it, or "".
  const std::string& error() const { return err_; }
  // WINEPREFIX and the quiet settings, as "NAME=value", for programs run in it.
  std::vector<std::string> env() const;
  // argv run through env(1) in this prefix: {"env", settings..., argv...}.
  std::vector<std::string> command(const std::vector<std::string>& argv) const;
  // The Windows program run with words in this prefix, waited for.
  ProgramResult run(const std::vector<std::string>& words, const std::string& input = "") const;
  // The prefix's own C: drive.
  std::string driveC() const { return dir_.file("drive_c"); }

 private:
  TempDir dir_;
  std::string err_;
};

}  // namespace vantoric::testing
