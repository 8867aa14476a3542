// signals_windows.cpp: console control events as signals: Ctrl+C is SIGINT; Ctrl+Break, closing the
// console, logging off and shutting down are SIGTERM.
#include <csignal>

#include <atomic>
#include <mutex>
#include <set>

#include "base/signals.h"
#include "base/sys_windows.h"

namespace vantoric {

const int sigHangUp = 0;

struct signalStop::impl {
  std::set<int> sigs;
  std::stop_source src;
  std::atomic<int> got{0};
};

namespace {

// The one signalStop that listens; guarded by activeMu.
struct listener {
  const std::set<int>* sigs = nullptr;
  std::stop_source* src = nullptr;
  std::atomic<int>* got = nullptr;
  const void* owner = nullptr;
};
std::mutex activeMu;
listener active;

BOOL WINAPI onControl(DWORD ev) {
  int sig = ev == CTRL_C_EVENT ? SIGINT : SIGTERM;
  std::lock_guard lk(activeMu);
  if (!active.owner || !active.sigs->count(sig)) return FALSE;
  int expected = 0;
  active.got->compare_exchange_strong(expected, sig);
  active.src->request_stop();
  return TRUE;
}

}  // namespace

signalStop::signalStop(std::initializer_list<int> sigs) : p_(std::make_unique<impl>()) {
  p_->sigs = sigs;
  std::lock_guard lk(activeMu);
  if (!active.owner) SetConsoleCtrlHandler(onControl, TRUE);
  active = {&p_->sigs, &p_->src, &p_->got, p_.get()};
}

signalStop::~signalStop() {
  std::lock_guard lk(activeMu);
  if (active.owner == p_.get()) {
    active = {};
    SetConsoleCtrlHandler(onControl, FALSE);
  }
}

std::stop_token signalStop::token() const { return p_->src.get_token(); }
int signalStop::received() const { return p_->got.load(); }

}  // namespace vantoric
