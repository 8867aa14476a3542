// A JetKVM capture in a process of its own: the WebRTC stack is big and not ours, so the relay
// never loads it; a crash in it ends one capture, and its memory goes back with the process.
// The relay writes one JSON request (the token among it) on the child's standard input and
// reads framed events from its standard output: one type byte, a 4-byte big-endian length,
// the payload.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/program.h"
#include "relay/kvm/jetkvm.h"
#include "relay/kvm/webrtc_gst.h"

extern char** environ;

namespace vantoric {

namespace {

// Event types from the child.
constexpr char evIce = 'i', evLog = 'l', evFrame = 'k', evNoSignal = 'n', evRefused = 'r',
               evNothing = 'e';
// Largest payload: a keyframe is at most 2 MiB of slices and its parameter sets.
constexpr size_t frameMax = 3 << 20;
// The child stops this long before the relay's deadline, so that it reports no signal itself.
constexpr base::Duration childMargin = 300 * base::Millisecond;

bool writeAll(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    b.remove_prefix(size_t(n));
  }
  return true;
}

std::string frameOf(char type, std::string_view payload) {
  std::string f(5, '\0');
  f[0] = type;
  uint32_t n = uint32_t(payload.size());
  for (int i = 0; i < 4; i++) f[1 + i] = char(n >> (24 - 8 * i));
  f.append(payload);
  return f;
}

void closeFD(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string jetNoCaptureLine(const base::Error& why) {
  return base::Sprintf(
      "jetkvm: no pictures, this relay cannot capture JetKVM video (%v); install the Debian "
      "packages %s",
      why, gstPackages);
}

int jetCaptureChild(int in, int out, const jetPeerFactory& make) {
  // Writes come from the capture's thread, the signalling reader and the WebRTC stack's.
  std::mutex outMu;
  auto send = [&](char type, std::string_view payload) {
    std::string f = frameOf(type, payload);
    std::lock_guard lk(outMu);
    (void)writeAll(out, f);  // a relay that went away sees nothing either way
  };
  std::string req;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    req.append(buf, size_t(n));
    if (req.size() > 65536) break;
  }
  auto [v, perr] = base::ParseJSON(req);
  if (perr || !v.is_object()) {
    send(evLog, "jetkvm: the capture request does not read");
    return 2;
  }
  auto str = [&](const char* k) {
    const base::OJson* f = base::Field(v, k);
    return f && f->is_string() ? f->get<std::string>() : std::string();
  };
  auto flag = [&](const char* k) {
    const base::OJson* f = base::Field(v, k);
    return f && f->is_boolean() && f->get<bool>();
  };
  const base::OJson* ms = base::Field(v, "ms");
  int64_t left = ms && ms->is_number_integer() ? ms->get<int64_t>() : 0;
  std::string id = str("id");
  kvmConfig cfg;
  cfg.kind = "jetkvm";
  cfg.origin = str("origin");
  cfg.pin = str("pin");
  cfg.http = flag("http");
  kvmReader reader;
  kvmTarget t(reader, id, cfg);
  jetCtx ctx;
  ctx.deadline = base::MonoNow() + left * base::Millisecond;
  jetPeerSettings settings;
  settings.allowLoopback = flag("loopback");
  base::LogFunc logf(
      std::function<void(const std::string&)>([&](const std::string& l) { send(evLog, l); }));
  jetCapture got = jetTakeVideo(
      ctx, id, t, str("token"), [&] { send(evIce, ""); }, make, settings, logf);
  if (got.refused) {
    send(evRefused, std::to_string(got.refused));
  } else if (got.what == jetCapture::frame) {
    send(evFrame, got.keyframe);
  } else if (got.what == jetCapture::noSignal) {
    send(evNoSignal, "");
  } else {
    send(evNothing, "");
  }
  return 0;
}

namespace {

// The child as the relay sees it: its id and the two pipe ends.
struct child {
  pid_t pid = -1;
  int in = -1, out = -1;
  ~child() {
    closeFD(in);
    closeFD(out);
  }
};

base::Error spawnChild(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       child& c) {
  // An added NAME replaces the inherited one.
  std::vector<std::string> envText;
  for (char** e = environ; *e; e++) {
    std::string_view cur(*e);
    bool replaced = false;
    for (const auto& add : env) {
      size_t eq = add.find('=');
      if (eq != std::string::npos &&
          cur.substr(0, eq + 1) == std::string_view(add).substr(0, eq + 1))
        replaced = true;
    }
    if (!replaced) envText.push_back(*e);
  }
  envText.insert(envText.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  base::IgnoreBrokenPipes();  // a child that dies before reading its request
  int inP[2], outP[2];
  if (::pipe2(inP, O_CLOEXEC) != 0) return base::Errorf("pipe: %s", strerror(errno));
  if (::pipe2(outP, O_CLOEXEC) != 0) {
    ::close(inP[0]);
    ::close(inP[1]);
    return base::Errorf("pipe: %s", strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, inP[0], 0);
  posix_spawn_file_actions_adddup2(&fa, outP[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Not the relay's blocked signals nor its ignored SIGPIPE; a group of its own, so that a kill
  // reaches whatever the WebRTC stack started too.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int rc = posix_spawn(&c.pid, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(inP[0]);
  ::close(outP[1]);
  c.in = inP[1];
  c.out = outP[0];
  if (rc != 0) {
    c.pid = -1;
    return base::Errorf("start %s: %s", argv[0], strerror(rc));
  }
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

jetCaptureFunc jetChildCapture(std::string program, bool allowLoopback, base::LogFunc logf,
                               std::vector<std::string> env) {
  return
      [program, allowLoopback, logf, env](const jetCtx& ctx, const std::string& id, kvmTarget& t,
                                          const std::string& token,
                                          const std::function<void()>& iceUp) {
        jetCapture res;
        base::Duration left = ctx.left() - childMargin;
        if (left <= base::Duration::zero() || ctx.ended()) return res;
        base::OJson req = base::OJson::object();
        req["id"] = id;
        req["origin"] = t.cfg.origin;
        req["pin"] = t.cfg.pin;
        req["http"] = t.cfg.http;
        req["token"] = token;
        req["loopback"] = allowLoopback;
        req["ms"] = int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
        std::string input = base::JSONCompact(req);

        child c;
        if (base::Error err = spawnChild({program, "jetkvm-capture"}, env, c)) {
          logf("jetkvm of %s: no picture, the capture process: %v", id, err);
          return res;
        }
        std::string_view pending = input;
        std::string got;
        bool ice = false, outcome = false, killed = false, broken = false, exited = false;
        std::string how;
        char buf[65536];
        while (c.out >= 0) {
          auto now = base::MonoNow();
          if (ctx.stop.stop_requested() || now >= ctx.deadline) {
            killed = true;
            break;
          }
          // Short slices so that a stop is seen soon.
          auto slice = std::min<base::Duration>(ctx.deadline - now, 100 * base::Millisecond);
          pollfd fds[2] = {{c.out, POLLIN, 0}, {c.in, POLLOUT, 0}};
          int n = ::poll(fds, c.in >= 0 ? 2 : 1,
                         int(std::chrono::ceil<std::chrono::milliseconds>(slice).count()));
          if (n < 0 && errno != EINTR) break;
          // Something the child started may hold its output open after it died: look for its end
          // too, and then read only what is already there.
          if (!exited && (n <= 0 || !(fds[0].revents & POLLIN))) {
            int status = 0;
            if (::waitpid(c.pid, &status, WNOHANG) == c.pid) {
              exited = true;
              how = endOf(status);
              c.pid = -(c.pid);  // reaped; its group may still hold a helper
              ::fcntl(c.out, F_SETFL, ::fcntl(c.out, F_GETFL) | O_NONBLOCK);
            }
          }
          if (exited) fds[0].revents |= POLLIN;  // until a read finds nothing more
          if (n <= 0 && !exited) continue;
          if (c.in >= 0 && fds[1].revents) {
            ssize_t w = ::write(c.in, pending.data(), pending.size());
            if (w > 0) pending.remove_prefix(size_t(w));
            // The token leaves the relay's memory for the pipe only; end of input ends the request.
            if ((w < 0 && errno != EAGAIN && errno != EINTR) || pending.empty()) closeFD(c.in);
          }
          if (!fds[0].revents) continue;
          ssize_t r = ::read(c.out, buf, sizeof buf);
          if (r < 0 && errno == EINTR) continue;
          if (r <= 0) break;
          got.append(buf, size_t(r));
          while (got.size() >= 5) {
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
              logf("%s", payload);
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
        closeFD(c.in);
        closeFD(c.out);
        // After its outcome the child only tears its peer down; no need to wait for that.
        if (c.pid < 0) {
          ::kill(c.pid, SIGKILL);  // the group of a child already reaped
        } else {
          how = reap(c, true);
        }
        if (outcome) return res;
        if (killed) {
          // Ran out of time with ICE up: the screen sent no keyframe.
          if (!ctx.stop.stop_requested() && ice) res.what = jetCapture::noSignal;
          return res;
        }
        if (broken) how = "sent a frame that does not read";
        if (how.empty()) how = "ended without an outcome";
        logf("jetkvm of %s: no picture, the capture process %s", id, how);
        return res;
      };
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
