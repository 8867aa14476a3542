// task.cpp: the one way tasks start.
#include "base/task.h"

#include <exception>
#include <system_error>
#include <vector>

namespace vantoric::base {

TaskGroup::TaskGroup(LogFunc logf, std::optional<std::stop_token> parent) : logf_(std::move(logf)) {
  static std::once_flag prepared;
  std::call_once(prepared, prepareTasks);
  if (parent) parentStop_.emplace(*parent, std::function<void()>([this] { src_.request_stop(); }));
}

TaskGroup::~TaskGroup() {
  // Removing the callback first waits for one running on another thread, so none can touch the
  // group while it is torn down.
  parentStop_.reset();
  Stop();
  Wait();
}

bool TaskGroup::Go(std::string name, std::function<void(std::stop_token)> fn) {
  std::unique_lock lk(mu_);
  reapLocked();
  if (src_.stop_requested()) return false;
  auto e = std::make_unique<entry>();
  entry* ep = e.get();
  std::stop_token tok = src_.get_token();
  try {
    // The thread keeps a raw pointer to its entry, which stays valid because an entry is freed
    // only after its join. name is copied since the catch below still logs it.
    e->th = std::thread([this, ep, tok, name, fn = std::move(fn)] {
      try {
        fn(tok);
      } catch (const std::exception& ex) {
        if (logf_) logf_("%s: %s", name, ex.what());
      } catch (...) {
        if (logf_) logf_("%s: unknown failure", name);
      }
      // Set last, so a task calling Go is not yet done and reapLocked cannot make it join itself.
      ep->done = true;
    });
  } catch (const std::system_error& ex) {
    lk.unlock();
    if (logf_) logf_("%s: not started: %s", name, ex.what());
    return false;
  }
  tasks_.push_back(std::move(e));
  return true;
}

void TaskGroup::Stop() { src_.request_stop(); }

void TaskGroup::Wait() {
  // Repeats until the list is empty, to catch tasks started by those just joined.
  for (;;) {
    std::list<std::unique_ptr<entry>> all;
    {
      std::lock_guard lk(mu_);
      if (tasks_.empty()) return;
      all.swap(tasks_);
    }
    // Joined outside the lock: a task may start others while it ends.
    for (auto& e : all)
      if (e->th.joinable()) e->th.join();
  }
}

int TaskGroup::Running() {
  std::lock_guard lk(mu_);
  int n = 0;
  for (auto& e : tasks_) n += !e->done;
  return n;
}

void TaskGroup::reapLocked() {
  // A finished thread only has to be joined; it is quick, so it is done under the lock.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->done) {
      (*it)->th.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace vantoric::base
