// signals_linux.cpp: a stop token that ends when the process gets one of some signals, on Linux.
#include <pthread.h>
#include <signal.h>

#include <atomic>

#include "base/signals.h"
#include "base/task.h"

namespace vantoric {

const int sigHangUp = SIGHUP;

struct signalStop::impl {
  sigset_t set{}, old{};
  std::stop_source src;
  std::atomic<int> got{0};
  base::TaskGroup waiter;
};

signalStop::signalStop(std::initializer_list<int> sigs) : p_(std::make_unique<impl>()) {
  sigemptyset(&p_->set);
  for (int s : sigs) sigaddset(&p_->set, s);
  pthread_sigmask(SIG_BLOCK, &p_->set, &p_->old);
  // A waiting thread with a short timeout, so the destructor can end it without a signal.
  bool started = p_->waiter.Go("signal waiter", [p = p_.get()](std::stop_token self) {
    timespec ts{0, 200 * 1000 * 1000};
    while (!self.stop_requested()) {
      int s = sigtimedwait(&p->set, nullptr, &ts);
      if (s > 0) {
        int expected = 0;
        p->got.compare_exchange_strong(expected, s);
        p->src.request_stop();
      }
    }
  });
  // Without a waiter the signals keep their default action rather than going unheard.
  if (!started) pthread_sigmask(SIG_SETMASK, &p_->old, nullptr);
}

signalStop::~signalStop() {
  p_->waiter.Stop();
  p_->waiter.Wait();
  pthread_sigmask(SIG_SETMASK, &p_->old, nullptr);
}

std::stop_token signalStop::token() const { return p_->src.get_token(); }
int signalStop::received() const { return p_->got.load(); }

}  // namespace vantoric
