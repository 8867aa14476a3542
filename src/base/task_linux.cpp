// task_linux.cpp: the task group's set-up on Linux: how many heaps its threads share.
#include <malloc.h>

#include "base/task.h"

namespace vantoric::base {

// glibc gives each new thread that allocates a heap of its own while there are fewer than
// eight per core, and each keeps tens of KiB resident for good: with a thread or two per
// connection that was most of what a connection cost. Each thread keeps a small cache of
// freed blocks of its own, so a couple of shared heaps are seldom contended.
void prepareTasks() { mallopt(M_ARENA_MAX, 2); }

}  // namespace vantoric::base
