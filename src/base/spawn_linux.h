// spawn_linux.h: starting a child process on Linux, shared by RunProgram and the relay's other
// children (the capture process). Only *_linux.cpp files include it.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace vantoric::base {

// Starts argv[0] (looked up on PATH when searchPath and it holds no "/") with the arguments
// argv[1...]. stdio[0..2] become its standard input, output and error (-1: the parent's).
// env holds "NAME=value" settings that replace or add to the inherited environment. The child
// starts with no blocked signals, the default handling of SIGPIPE, SIGINT, SIGTERM, SIGHUP and
// SIGCHLD (the relay blocks or ignores them), and in a process group of its own, so that a kill
// of the group reaches whatever it starts too. Returns the process id; "start <argv[0]>: ..."
// when it did not start.
Result<int> SpawnChild(const std::vector<std::string>& argv, const int stdio[3],
                       const std::vector<std::string>& env = {}, bool searchPath = true);

}  // namespace vantoric::base
