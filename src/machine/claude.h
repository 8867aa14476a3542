// claude.h: `claude --json`, the Claude Code sessions the hook recorded in the last 24 hours,
// which the relay's watcher reads from each machine.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "machine/hook.h"

namespace vantoric {

// The sessions in dir whose files changed at most 24 hours before now, newest updated_at
// first. Files that cannot be read or do not decode are skipped; a missing dir is an empty
// list. The error is only for a directory that exists but cannot be listed.
base::Result<std::vector<Session>> readSessions(const std::string& dir, base::Time now);

// `claude [--json]`: prints the sessions of the user's state directory as one line of JSON.
base::Error cmdClaude(const std::vector<std::string>& args, const base::WriteFunc& out);
// The same for a given directory (empty: none) and time.
base::Error listClaude(const std::vector<std::string>& args, const std::string& dir, base::Time now,
                       const base::WriteFunc& out);

}  // namespace vantoric
