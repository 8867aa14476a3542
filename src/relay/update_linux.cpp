/*
 * Supplies the updater's Linux part: the system half of the platform key, the resolved path of the
 * running executable, and a callable that runs systemctl and folds a failure into one line of
 * error text.
 */
#include <limits.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/program.h"
#include "relay/update.h"

namespace vantoric {

std::string updateSystem() { return "linux"; }

base::Result<std::string> runningExecutable() {
  char buf[PATH_MAX];
  if (!::realpath("/proc/self/exe", buf))
    return {{}, base::Errorf("cannot find the running program: %s", strerror(errno))};
  return {buf, {}};
}

serviceRunFunc systemctlRunner() {
  return [](const std::vector<std::string>& args) -> base::Error {
    std::vector<std::string> argv{"systemctl"};
    argv.insert(argv.end(), args.begin(), args.end());
    // enable --now waits for the relay to report ready, which systemd allows 90 s by default.
    auto [res, err] = base::RunProgram(argv, 2 * base::Minute, {}, 64 * 1024);
    if (!err) return {};
    std::string said = res.err;
    while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
    // Keeps the last line of the error text. The newlines and blanks at its end go first, since
    // otherwise nothing would follow the last newline: "first\nlast\n" gives "last".
    if (auto nl = said.rfind('\n'); nl != std::string::npos) said = said.substr(nl + 1);
    std::string cmd = "systemctl";
    for (const auto& a : args) cmd += " " + a;
    if (said.empty()) return base::Errorf("%s: %w", cmd, err);
    return base::Errorf("%s: %w (%s)", cmd, err, said);
  };
}

}  // namespace vantoric
