// task_windows.cpp: the task group's set-up on Windows.
#include "base/task.h"

namespace vantoric::base {

// The system's heap already serves every thread from one place.
void prepareTasks() {}

}  // namespace vantoric::base
