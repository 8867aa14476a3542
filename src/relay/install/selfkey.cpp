// selfkey.cpp: after a pairing run with sudo, the offer to add the relay's SSH key to the invoking
// user's authorized keys, so the relay can watch this machine too.
#include "relay/install/selfkey.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/format.h"
#include "base/task.h"
#include "base/text.h"

namespace vantoric {

using base::Error;
using base::Sprintf;

const Error errSSHNotDir = Error::New(".ssh is not a directory");
const Error errKeysSymlink = Error::New("authorized_keys is a symbolic link");
const Error errKeysNotRegular = Error::New("authorized_keys is not a regular file");
const Error errSelfKeyUnsupported = Error::New("not supported on this platform");

namespace {

std::string joinPath(const std::string& home, const char* a, const char* b = nullptr) {
  std::filesystem::path p = std::filesystem::path(home) / a;
  if (b) p /= b;
  return p.lexically_normal().string();
}

// The content of the regular file at path, not following a final link; nullopt otherwise.
std::optional<std::string> readRegular(const std::string& path) {
  auto [data, err] = base::ReadFileNoFollow(path, std::numeric_limits<int64_t>::max());
  if (err) return std::nullopt;
  return data;
}

}  // namespace

bool keyAuthorized(std::string_view content, std::string_view line) {
  auto want = base::Fields(line);
  if (want.size() < 2) return false;
  size_t start = 0;
  while (start <= content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view l = base::Trim(content.substr(start, end - start));
    start = end + 1;
    if (l.empty() || l[0] == '#') continue;
    auto f = base::Fields(l);
    for (size_t i = 0; i + 1 < f.size(); i++)
      if (f[i] == want[0] && f[i + 1] == want[1]) return true;
  }
  return false;
}

selfKeyEnv::whoAnswer selfKeyEnv::who() const {
  if (goos != "linux" && goos != "darwin") return {};
  if (euid != 0 || !interactive || sudoUser.empty() || sudoUser == "root") return {};
  if (!lookup || !write || stdinFD < 0) return {};
  auto [u, err] = lookup(sudoUser);
  if (err || u.home.empty()) return {};
  return {u.name, u.home, true};
}

void selfKeyEnv::offer(std::stop_token ctx, const base::WriteFunc& out,
                       const std::string& line) const {
  auto [name, home, ok] = who();
  if (!ok) return;
  std::string path = joinPath(home, ".ssh", "authorized_keys");
  if (auto content = readRegular(path); content && keyAuthorized(*content, line)) return;

  if (flush) flush();
  out(
      Sprintf("Let the relay sign in to this machine as %[1]s, to watch it and put your phones' "
              "keys here? This adds its key to %[2]s. [y/N] ",
              name, path));
  std::string answer;
  if (auto got = readAnswerLine(ctx, stdinFD)) {
    answer = base::Trim(*got);
  } else {
    out("\n");
  }
  std::transform(answer.begin(), answer.end(), answer.begin(),
                 [](unsigned char c) { return std::tolower(c); });

  if (answer != "y" && answer != "yes") {
    out(
        Sprintf("Not added. To add it later, put the line \"sudo vantoric relay key\" prints in "
                "%s.\n",
                path));
    return;
  }
  Error err = write(name, home, line);
  if (!err) {
    out(Sprintf("Added the relay's key to %s.\n", path));
    return;
  }
  std::string why = "the file could not be written";
  if (err.Is(errSSHNotDir)) {
    why = joinPath(home, ".ssh") + " is not a directory";
  } else if (err.Is(errKeysSymlink)) {
    why = path + " is a symbolic link";
  } else if (err.Is(errKeysNotRegular)) {
    why = path + " is not a regular file";
  }
  out(Sprintf("Not added: %s. Put the line \"sudo vantoric relay key\" prints there yourself.\n",
              why));
}

}  // namespace vantoric
