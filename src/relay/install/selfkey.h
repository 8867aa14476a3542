// selfkey.h: after a pairing run with sudo, the offer to add the relay's SSH key to the
// invoking user's authorized keys, so the relay can watch this machine too.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"

namespace vantoric {

// The user the offer is for.
struct selfUser {
  std::string name;
  std::string home;
};

// What writeSelfKey reports by identity; every other failure is shown as "could not be
// written".
extern const base::Error errSSHNotDir;           // ".ssh is not a directory"
extern const base::Error errKeysSymlink;         // "authorized_keys is a symbolic link"
extern const base::Error errKeysNotRegular;      // "authorized_keys is not a regular file"
extern const base::Error errSelfKeyUnsupported;  // "not supported on this platform"

// Everything the offer touches outside itself, so tests can replace it.
struct selfKeyEnv {
  std::string goos;      // "linux", "darwin", "windows"
  int euid = -1;         // -1 where the system has none
  std::string sudoUser;  // SUDO_USER
  std::function<base::Result<selfUser>(const std::string& name)> lookup;
  int stdinFD = -1;             // standard input's descriptor, -1 for none (stdin is a C macro)
  bool interactive = false;     // standard input and output are both terminals
  std::function<void()> flush;  // may be empty
  std::function<base::Error(const std::string& name, const std::string& home,
                            const std::string& line)>
      write;

  struct whoAnswer {
    std::string name, home;
    bool ok = false;
  };
  // The user the offer applies to; ok is false when it does not apply here.
  whoAnswer who() const;
  // Asks once whether to add line, reads the answer (ctx ending counts as no) and reports.
  void offer(std::stop_token ctx, const base::WriteFunc& out, const std::string& line) const;
};

// Whether content (an authorized_keys file) already lists line's key type and blob, also
// behind an options field.
bool keyAuthorized(std::string_view content, std::string_view line);

// Appends line to <home>/.ssh/authorized_keys for the user name, creating a missing .ssh (0700)
// and file (0600) owned by that user. Refuses links and non-regular files with the errors above.
base::Error writeSelfKey(const std::string& name, const std::string& home, const std::string& line);

// The offer's environment of this process: the system, its ids, SUDO_USER, standard input.
selfKeyEnv newSelfKeyEnv();

// One line from descriptor fd (without its line break), read on a task of its own so that ctx
// can end the wait; nullopt when ctx ended first. Reads at most 4096 bytes: the answer is a
// word. In the system's selfkey file (selfkey_linux.cpp, selfkey_windows.cpp).
std::optional<std::string> readAnswerLine(std::stop_token ctx, int fd);

}  // namespace vantoric
