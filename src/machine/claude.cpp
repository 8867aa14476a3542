/*
 * Lists the recorded sessions as a JSON array. cmdClaude supplies the state directory and the
 * clock to listClaude, which checks the arguments, has readSessions collect the records and prints
 * them. The time of a file decides whether its record is considered, the updated_at inside it
 * where it is listed.
 */
#include "machine/claude.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/format.h"
#include "base/net.h"
#include "base/flags.h"
#include "base/output.h"

namespace vantoric {

namespace {

constexpr base::Duration listedFor = 24 * base::Hour;

}  // namespace

base::Result<std::vector<Session>> readSessions(const std::string& dir, base::Time now) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    // The first record written creates the directory, so a missing one means no sessions.
    if (errno == ENOENT) return {};
    return {{}, base::SysError(base::Sprintf("open %s", dir), errno)};
  }
  std::vector<Session> out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // The size is tested before compare, since name.size() - 5 would wrap round for a shorter name
    // and make compare throw.
    if (name.empty() || name[0] == '.' || name.size() < 5 ||
        name.compare(name.size() - 5, 5, ".json") != 0)
      continue;
    struct stat st;
    // A session that ends removes its file, which can happen between readdir and this call.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    base::Time mtime = base::Time(std::chrono::seconds(st.st_mtim.tv_sec)) +
                       std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    // A file exactly 24 hours old is still listed, and so is one dated in the future.
    if (now - mtime > listedFor) continue;
    if (auto s = readSession(dir, name)) out.push_back(std::move(*s));
  }
  ::closedir(d);
  std::stable_sort(out.begin(), out.end(),
                   [](const Session& a, const Session& b) { return a.updatedAt > b.updatedAt; });
  return {std::move(out), {}};
}

base::Error cmdClaude(const std::vector<std::string>& args, const base::WriteFunc& out) {
  return listClaude(args, stateDir(), std::chrono::system_clock::now(), out);
}

base::Error listClaude(const std::vector<std::string>& args, const std::string& dir, base::Time now,
                       const base::WriteFunc& out) {
  flagSet fs("claude");
  fs.boolean("json", true, "print JSON (the only format; accepted for symmetry)");
  auto [pos, err] = parseFlags(fs, args);
  if (err) return err;
  if (!pos.empty()) return newUsageError("usage: vantoric claude --json");
  base::OJson list = base::OJson::array();
  if (!dir.empty()) {
    auto [sessions, err] = readSessions(dir, now);
    if (err) return err;
    for (const auto& s : sessions) list.push_back(sessionJSON(s));
  }
  return writeJSON(out, list);
}

}  // namespace vantoric
