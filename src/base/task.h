// task.h: the one way tasks start. A group owns its threads: it starts each with the group's
// stop token, contains and logs an exception or a failed start, stops them together and joins
// them all, so whoever started a task also waits for it.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/log.h"

namespace vantoric::base {

class TaskGroup {
 public:
  // logf receives "<name>: <what went wrong>" for a task that threw or could not start; empty
  // logf drops those lines. A parent token, when given, stops the group with it.
  explicit TaskGroup(LogFunc logf = {}, std::optional<std::stop_token> parent = std::nullopt);
  // Stops and joins every task. Must not run on one of the group's own tasks.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a thread of its own with the group's stop token. Returns false, having logged
  // why, when the thread could not be started or the group was already stopped; fn is then
  // not run. name labels the task in log lines. Safe from any thread, tasks included.
  bool Go(std::string name, std::function<void(std::stop_token)> fn);
  // Asks every task, running or still to come, to stop. Safe from any thread.
  void Stop();
  // Waits until every task started so far has ended. Must not run on one of the group's tasks.
  void Wait();
  // Tasks started and not yet ended.
  int Running();

 private:
  struct entry {
    std::thread th;
    std::atomic<bool> done{false};
  };
  void reapLocked();

  LogFunc logf_;
  std::stop_source src_;
  std::optional<std::stop_callback<std::function<void()>>> parentStop_;
  std::mutex mu_;  // guards tasks_; never held while a task runs or is joined
  std::list<std::unique_ptr<entry>> tasks_;
};

// The system's part, run once before the process's first group: threads started here share a
// few heaps rather than taking one each (task_linux.cpp).
void prepareTasks();

}  // namespace vantoric::base
