// claude.cpp: `claude --json`, the Claude Code sessions the hook recorded in the last 24 hours,
// which the relay's watcher reads from each machine.
#include "machine/claude.h"

#include <algorithm>

#include "base/file.h"
#include "base/format.h"
#include "base/flags.h"
#include "base/output.h"

namespace vantoric {

namespace {

constexpr base::Duration listedFor = 24 * base::Hour;

}  // namespace

base::Result<std::vector<Session>> readSessions(const std::string& dir, base::Time now) {
  auto [entries, err] = base::ReadDir(dir);
  if (err) {
    if (base::IsNotExist(err)) return {};
    return {{}, err};
  }
  std::vector<Session> out;
  for (const auto& e : entries) {
    const std::string& name = e.name;
    if (name.empty() || name[0] == '.' || name.size() < 5 ||
        name.compare(name.size() - 5, 5, ".json") != 0)
      continue;
    if (!e.stat || e.isDir) continue;
    if (now - e.mtime > listedFor) continue;
    if (auto s = readSession(dir, name)) out.push_back(std::move(*s));
  }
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
