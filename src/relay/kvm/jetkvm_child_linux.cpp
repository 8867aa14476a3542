// jetkvm_child_linux.cpp: starting the capture processes on Linux, feeding each its requests,
// reading its events until an outcome, the deadline or its end, and keeping it between captures.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/program.h"
#include "base/spawn_linux.h"
#include "base/task.h"
#include "relay/kvm/jetkvm.h"
#include "relay/kvm/jetkvm_child.h"

namespace vantoric {

namespace {

void closeFD(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The child as the relay sees it: its id (negative once reaped), the two pipe ends, the captures
// it took and since when it waits for the next.
struct child {
  pid_t pid = -1;
  int in = -1, out = -1;
  int uses = 0;
  base::MonoTime idleSince{};
  ~child() {
    closeFD(in);
    closeFD(out);
  }
};

base::Error spawnChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       child& c) {
  base::IgnoreBrokenPipes();  // a child that dies before reading its request
  int inP[2], outP[2];
  if (::pipe2(inP, O_CLOEXEC) != 0) return base::SysError("pipe", errno);
  if (::pipe2(outP, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(inP[0]);
    ::close(inP[1]);
    return base::SysError("pipe", e);
  }
  // Not the relay's blocked signals nor its ignored SIGPIPE; a group of its own, so that a kill
  // reaches whatever the WebRTC stack started too.
  const int stdio[3] = {inP[0], outP[1], -1};
  auto [pid, serr] = base::SpawnChild(argv, stdio, env, false);
  ::close(inP[0]);
  ::close(outP[1]);
  c.in = inP[1];
  c.out = outP[0];
  if (serr) return serr;
  c.pid = pid;
  // A child that stops reading gives EPIPE here, not a signal.
  ::fcntl(c.in, F_SETFL, ::fcntl(c.in, F_GETFL) | O_NONBLOCK);
  return {};
}

std::string endOf(int status) {
  if (WIFSIGNALED(status)) return base::Sprintf("ended by signal %d", WTERMSIG(status));
  if (WEXITSTATUS(status) != 0) return base::Sprintf("exited with status %d", WEXITSTATUS(status));
  return "";
}

// Kills the child's whole group and reaps the child; the way it ended, for the log.
std::string reap(child& c, bool kill) {
  if (c.pid <= 0) return "";
  if (kill) ::kill(-c.pid, SIGKILL);
  int status = 0;
  while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
  }
  c.pid = -1;
  return endOf(status);
}

}  // namespace

namespace {

// Kills a child's whole group and reaps the child, unless it was reaped already.
void end(child& c) {
  if (c.pid < 0) {
    ::kill(c.pid, SIGKILL);  // the group of a child already reaped
    c.pid = 0;
  }
  (void)reap(c, true);
}

// The children of one jetChildCapture: those between captures are kept here.
class captureHost {
 public:
  captureHost(std::string program, bool allowLoopback, base::LogFunc logf,
              std::vector<std::string> env, base::Duration idleFor)
      : program_(std::move(program)),
        allowLoopback_(allowLoopback),
        logf_(std::move(logf)),
        env_(std::move(env)),
        idleFor_(idleFor) {
    tasks_.Go("jetkvm capture processes", [this](std::stop_token st) { watchIdle(st); });
  }
  ~captureHost() {
    tasks_.Stop();
    tasks_.Wait();
    rest();
  }

  jetCapture capture(const jetCtx& ctx, const std::string& id, kvmTarget& t,
                     const std::string& token, const std::function<void()>& iceUp);

  void rest() {
    std::vector<std::unique_ptr<child>> old;
    {
      std::lock_guard lk(mu_);
      old.swap(idle_);
      gen_++;
    }
    for (auto& c : old) end(*c);
  }

 private:
  std::unique_ptr<child> take();
  void keep(std::unique_ptr<child> c);
  void watchIdle(std::stop_token st);

  const std::string program_;
  const bool allowLoopback_;
  const base::LogFunc logf_;
  const std::vector<std::string> env_;
  const base::Duration idleFor_;
  std::mutex mu_;  // guards idle_ and gen_; never held across a kill or a wait
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<child>> idle_;  // the most recently kept last
  uint64_t gen_ = 0;                          // counts changes of idle_
  base::TaskGroup tasks_;                     // last: its task ends before the rest goes
};

// A kept child that is still sound: one that said something between captures or has ended is
// not trusted with another.
std::unique_ptr<child> captureHost::take() {
  for (;;) {
    std::unique_ptr<child> c;
    {
      std::lock_guard lk(mu_);
      if (idle_.empty()) return nullptr;
      c = std::move(idle_.back());
      idle_.pop_back();
      gen_++;
    }
    pollfd p{c->out, POLLIN, 0};
    int status = 0;
    if (::poll(&p, 1, 0) == 0 && ::waitpid(c->pid, &status, WNOHANG) == 0) return c;
    end(*c);
  }
}

void captureHost::keep(std::unique_ptr<child> c) {
  c->idleSince = base::MonoNow();
  std::unique_ptr<child> over;
  {
    std::lock_guard lk(mu_);
    idle_.push_back(std::move(c));
    if (idle_.size() > jetCaptureKept) {
      over = std::move(idle_.front());
      idle_.erase(idle_.begin());
    }
    gen_++;
  }
  cv_.notify_all();
  if (over) end(*over);
}

// Ends each kept child once it has been idle for idleFor.
void captureHost::watchIdle(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (!st.stop_requested()) {
    auto now = base::MonoNow();
    std::vector<std::unique_ptr<child>> old;
    auto next = now + 24 * base::Hour;
    for (auto it = idle_.begin(); it != idle_.end();) {
      if ((*it)->idleSince + idleFor_ <= now) {
        old.push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        next = std::min(next, (*it)->idleSince + idleFor_);
        ++it;
      }
    }
    if (!old.empty()) {
      gen_++;
      lk.unlock();
      for (auto& c : old) end(*c);
      lk.lock();
      continue;
    }
    uint64_t seen = gen_;
    cv_.wait_until(lk, st, next, [&] { return gen_ != seen; });
  }
}

jetCapture captureHost::capture(const jetCtx& ctx, const std::string& id, kvmTarget& t,
                                const std::string& token, const std::function<void()>& iceUp) {
  jetCapture res;
  base::Duration left = ctx.left() - childMargin;
  if (left <= base::Duration::zero() || ctx.ended()) return res;
  base::OJson req = base::OJson::object();
  req["id"] = id;
  req["origin"] = t.cfg.origin;
  req["pin"] = t.cfg.pin;
  req["http"] = t.cfg.http;
  req["token"] = token;
  req["loopback"] = allowLoopback_;
  req["ms"] = int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
  std::string input = jetChildFrame(reqCapture, base::JSONCompact(req));

  std::unique_ptr<child> c = take();
  if (!c) {
    c = std::make_unique<child>();
    if (base::Error err = spawnChild({program_, "jetkvm-capture"}, env_, *c)) {
      logf_("jetkvm of %s: no picture, the capture process: %v", id, err);
      return res;
    }
  }
  c->uses++;
  std::string_view pending = input;
  std::string got;
  bool ice = false, outcome = false, killed = false, broken = false, exited = false;
  std::string how;
  char buf[65536];
  while (c->out >= 0) {
    auto now = base::MonoNow();
    if (ctx.stop.stop_requested() || now >= ctx.deadline) {
      killed = true;
      break;
    }
    // Short slices so that a stop is seen soon.
    auto slice = std::min<base::Duration>(ctx.deadline - now, 100 * base::Millisecond);
    bool writing = c->in >= 0 && !pending.empty();
    pollfd fds[2] = {{c->out, POLLIN, 0}, {c->in, POLLOUT, 0}};
    int n = ::poll(fds, writing ? 2 : 1,
                   int(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (n < 0 && errno != EINTR) break;
    // Something the child started may hold its output open after it died: look for its end
    // too, and then read only what is already there.
    if (!exited && (n <= 0 || !(fds[0].revents & POLLIN))) {
      int status = 0;
      if (::waitpid(c->pid, &status, WNOHANG) == c->pid) {
        exited = true;
        how = endOf(status);
        c->pid = -(c->pid);  // reaped; its group may still hold a helper
        ::fcntl(c->out, F_SETFL, ::fcntl(c->out, F_GETFL) | O_NONBLOCK);
      }
    }
    if (exited) fds[0].revents |= POLLIN;  // until a read finds nothing more
    if (n <= 0 && !exited) continue;
    if (writing && fds[1].revents) {
      ssize_t w = ::write(c->in, pending.data(), pending.size());
      if (w > 0) pending.remove_prefix(size_t(w));
      // The token leaves the relay's memory for the pipe only.
      if (w < 0 && errno != EAGAIN && errno != EINTR) closeFD(c->in);
    }
    if (!fds[0].revents) continue;
    ssize_t r = ::read(c->out, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got.append(buf, size_t(r));
    while (got.size() >= 5 && !outcome) {
      uint32_t len = 0;
      for (int i = 0; i < 4; i++) len = (len << 8) | uint8_t(got[1 + i]);
      if (len > frameMax) {
        broken = true;
        break;
      }
      if (got.size() < 5 + size_t(len)) break;
      char type = got[0];
      std::string payload = got.substr(5, len);
      got.erase(0, 5 + size_t(len));
      if (type == evIce) {
        if (!ice) iceUp();
        ice = true;
      } else if (type == evLog) {
        logf_("%s", payload);
      } else if (type == evFrame) {
        res.what = jetCapture::frame;
        res.keyframe = std::move(payload);
        outcome = true;
      } else if (type == evNoSignal) {
        res.what = jetCapture::noSignal;
        outcome = true;
      } else if (type == evRefused) {
        res.refused = std::atoi(payload.c_str());
        outcome = true;
      } else if (type == evNothing) {
        outcome = true;
      }
    }
    if (broken || outcome) break;
  }
  // Kept for the next capture only when it answered this one and nothing more, with its
  // request all read: anything else may leave the next capture reading this one's leftovers.
  if (outcome && !exited && got.empty() && pending.empty() && c->in >= 0 &&
      c->uses < jetCaptureUses) {
    keep(std::move(c));
    return res;
  }
  if (c->pid < 0 || outcome) {
    end(*c);  // after its outcome, or already reaped: nothing more to tell
  } else {
    how = reap(*c, true);
  }
  if (outcome) return res;
  if (killed) {
    // Ran out of time with ICE up: the screen sent no keyframe.
    if (!ctx.stop.stop_requested() && ice) res.what = jetCapture::noSignal;
    return res;
  }
  if (broken) how = "sent a frame that does not read";
  if (how.empty()) how = "ended without an outcome";
  logf_("jetkvm of %s: no picture, the capture process %s", id, how);
  return res;
}

}  // namespace

jetChildCaptures jetChildCapture(std::string program, bool allowLoopback, base::LogFunc logf,
                                 std::vector<std::string> env, base::Duration idleFor) {
  auto host = std::make_shared<captureHost>(std::move(program), allowLoopback, std::move(logf),
                                            std::move(env), idleFor);
  jetChildCaptures out;
  out.capture = [host](const jetCtx& ctx, const std::string& id, kvmTarget& t,
                       const std::string& token, const std::function<void()>& iceUp) {
    return host->capture(ctx, id, t, token, iceUp);
  };
  out.rest = [host] { host->rest(); };
  return out;
}

base::Error jetProbeCapture(const std::string& program, base::Duration limit, std::stop_token stop,
                            const std::vector<std::string>& env) {
  child c;
  if (base::Error err = spawnChild({program, "jetkvm-capture", "--probe"}, env, c))
    return base::Errorf("the capture check did not start: %v", err);
  closeFD(c.in);
  auto deadline = base::MonoNow() + limit;
  std::string out;
  bool late = false;
  char buf[4096];
  while (out.size() < 4096) {
    auto now = base::MonoNow();
    if (stop.stop_requested() || now >= deadline) {
      late = true;
      break;
    }
    // Short slices so that a stop is seen soon.
    auto slice = std::min<base::Duration>(deadline - now, 100 * base::Millisecond);
    pollfd p{c.out, POLLIN, 0};
    int n = ::poll(&p, 1, int(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    ssize_t r = ::read(c.out, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, size_t(r));
  }
  closeFD(c.out);
  std::string how = reap(c, true);
  if (late) return base::Errorf("the capture check did not finish within %v", limit);
  if (how.empty()) return {};
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  if (out.empty()) return base::Errorf("the capture check %s", how);
  return base::Error::New(out);
}

}  // namespace vantoric
