// sshclient.cpp: SSH client connections to the home's machines: signing in over a socket we dialled
// ourselves, with pinned host keys and the relay's own key, and running one command per session.
#include "relay/machines/sshclient.h"

#include <libssh/libssh.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/format.h"
#include "base/net.h"
#include "base/task.h"
#include "base/capped.h"

namespace vantoric {

std::optional<errc> verdictCode(sshVerdict v) {
  switch (v) {
    case sshVerdict::hostKeyChanged:
      return errc::hostKeyChanged;
    case sshVerdict::refused:
      return errc::refused;
    case sshVerdict::none:
      break;
  }
  return std::nullopt;
}

using base::Error;
using base::Errorf;

const Error errNoAnswer = Error::New("no answer to a command in time");

namespace {

using steady = std::chrono::steady_clock;

// Breaks blocked SSH calls at their deadline. The SSH library waits without a limit inside
// some calls (opening a session, waiting for an exit status), and a session cannot be touched
// from a second thread; shutting its socket down is what wakes it safely.
class socketTimer {
 public:
  static socketTimer& get() {
    static socketTimer t;
    return t;
  }

  uint64_t arm(int fd, steady::time_point at) {
    std::lock_guard lk(mu_);
    uint64_t id = ++next_;
    items_[id] = item{fd, at, false};
    // Each command arms one; waking the timer for a deadline after the one it waits for would
    // cost two thread switches per command for nothing.
    if (at < wakeAt_) {
      changed_ = true;
      cv_.notify_all();
    }
    return id;
  }

  // Forgets the entry; true when it had fired. After this the timer never touches the socket,
  // so the owner may close it.
  bool disarm(uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = items_.find(id);
    bool fired = it != items_.end() && it->second.fired;
    if (it != items_.end()) items_.erase(it);
    return fired;
  }

 private:
  struct item {
    int fd;
    steady::time_point at;
    bool fired;
  };

  // Were the task not to start, deadlines would not fire: the calls then wait as the SSH
  // library lets them.
  socketTimer() { tasks_.Go("ssh deadlines", [this](std::stop_token st) { loop(st); }); }

  void loop(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      auto now = steady::now();
      auto next = steady::time_point::max();
      for (auto& [id, it] : items_) {
        if (it.fired) continue;
        if (it.at <= now) {
          shutdownSocket(it.fd);
          it.fired = true;
        } else {
          next = std::min(next, it.at);
        }
      }
      changed_ = false;
      wakeAt_ = next;
      if (next == steady::time_point::max())
        cv_.wait(lk, st, [&] { return changed_; });
      else
        cv_.wait_until(lk, st, next, [&] { return changed_; });
    }
  }

  std::mutex mu_;  // guards items_, next_, changed_, wakeAt_
  std::condition_variable_any cv_;
  std::map<uint64_t, item> items_;
  uint64_t next_ = 0;
  bool changed_ = false;
  steady::time_point wakeAt_ = steady::time_point::min();  // when the loop wakes next
  base::TaskGroup tasks_;  // last: stopped and joined before the rest goes
};

// Arms the timer for one operation; disarmed on every path out.
class deadline {
 public:
  deadline(int fd, base::Duration d)
      : id_(socketTimer::get().arm(
            fd, steady::now() + std::chrono::duration_cast<steady::duration>(d))) {}
  ~deadline() { finish(); }
  // Disarms; true when the deadline had passed and the socket was shut down.
  bool finish() {
    if (!done_) {
      fired_ = socketTimer::get().disarm(id_);
      done_ = true;
    }
    return fired_;
  }

 private:
  uint64_t id_;
  bool done_ = false, fired_ = false;
};

const std::vector<std::string>& knownAlgorithms() {
  static const std::vector<std::string> all = {"ssh-ed25519",         "ecdsa-sha2-nistp256",
                                               "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521",
                                               "rsa-sha2-512",        "rsa-sha2-256"};
  return all;
}

// "ssh-ed25519 SHA256:...", as `ssh-keygen -l` shows a key to the machine's owner.
std::string offeredKey(ssh_key k) {
  std::string fp = sshKeyFingerprint(k);
  if (fp.empty()) return "";
  return sshKeyType(k) + " " + fp;
}

struct sessionFree {
  void operator()(ssh_session s) const { ssh_free(s); }
};

Error sshError(ssh_session s) { return Errorf("ssh: %s", ssh_get_error(s)); }

}  // namespace

// ---- keys ----

std::vector<std::string> hostKeyAlgorithms(const std::vector<pinKey>& pins) {
  std::vector<std::string> out;
  auto add = [&](const std::string& a) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  };
  for (const auto& p : pins) {
    if (p.type == "ssh-rsa") {
      add("rsa-sha2-512");
      add("rsa-sha2-256");
    } else {
      add(p.type);
    }
  }
  for (const auto& a : knownAlgorithms()) add(a);
  return out;
}

// ---- sockets ----

ownedSocket& ownedSocket::operator=(ownedSocket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) closeSocket(fd_);
    fd_ = o.release();
  }
  return *this;
}

ownedSocket::~ownedSocket() {
  if (fd_ >= 0) closeSocket(fd_);
}

int ownedSocket::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

base::Result<ownedSocket> dialSocket(const std::string& network, const std::string& addr,
                                     base::Duration timeout) {
  if (network != "tcp") return {ownedSocket{}, Errorf("dial %s: unknown network", network)};
  auto [fd, err] = base::DialTCPSocket(addr, timeout);
  if (err) return {ownedSocket{}, err};
  return {ownedSocket(fd), {}};
}

// ---- the client ----

struct sshClient::impl {
  std::unique_ptr<ssh_session_struct, sessionFree> s;
  int fd = -1;
  std::atomic<bool> down{false};
};

sshClient::sshClient(std::unique_ptr<impl> p) : p_(std::move(p)) {}

sshClient::~sshClient() {
  // Shut down first, so that the goodbye cannot wait on a peer that stopped reading.
  shutdown();
  ssh_disconnect(p_->s.get());
}

void sshClient::shutdown() {
  if (!p_->down.exchange(true)) shutdownSocket(p_->fd);
}

connectResult sshConnect(ownedSocket sock, const std::string& user, const std::vector<pinKey>& pins,
                         const std::vector<std::string>& algos, const sshSigner& signer,
                         base::Duration timeout) {
  auto p = std::make_unique<sshClient::impl>();
  p->s.reset(ssh_new());
  if (!p->s) return {nullptr, sshVerdict::none, Error::New("ssh: cannot make a session")};
  ssh_session s = p->s.get();
  int verbosity = SSH_LOG_NOLOG;
  bool processConfig = false;
  std::string list;
  for (const auto& a : algos) list += (list.empty() ? "" : ",") + a;
  long secs = static_cast<long>(
      std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(timeout).count()));
  if (ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &processConfig) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_USER, user.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, list.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &secs) != SSH_OK)
    return {nullptr, sshVerdict::none, sshError(s)};

  p->fd = sock.get();
  deadline dl(p->fd, timeout);
  socket_t fd = sock.release();  // from here on the session closes it
  ssh_options_set(s, SSH_OPTIONS_FD, &fd);
  auto failed = [&](Error err) -> connectResult {
    if (dl.finish()) err = Error::New("ssh: the handshake did not finish in time");
    return {nullptr, sshVerdict::none, err};
  };
  if (ssh_connect(s) != SSH_OK) return failed(sshError(s));

  // The key exchange has verified the server's signature; the key must also be pinned.
  ssh_key hk = nullptr;
  if (ssh_get_server_publickey(s, &hk) != SSH_OK) return failed(sshError(s));
  std::optional<std::string> blob = sshKeyBlob(hk);
  bool pinned = blob && std::any_of(pins.begin(), pins.end(),
                                    [&](const pinKey& k) { return k.blob == *blob; });
  if (!pinned) {
    std::string offered = offeredKey(hk);
    ssh_key_free(hk);
    dl.finish();
    return {nullptr, sshVerdict::hostKeyChanged,
            Error::New("the host key is not one of the pinned keys"), offered};
  }
  ssh_key_free(hk);

  int rc = ssh_userauth_none(s, nullptr);
  if (rc == SSH_AUTH_ERROR) return failed(sshError(s));
  if (rc != SSH_AUTH_SUCCESS) {
    if ((ssh_userauth_list(s, nullptr) & SSH_AUTH_METHOD_PUBLICKEY) == 0)
      return failed(Error::New("ssh: unable to authenticate: the machine takes no public key"));
    rc = ssh_userauth_publickey(s, nullptr, signer.get());
    if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
      dl.finish();
      return {nullptr, sshVerdict::refused, Error::New("ssh: unable to authenticate: the key was refused")};
    }
    if (rc != SSH_AUTH_SUCCESS) return failed(sshError(s));
  }
  if (dl.finish()) return failed(Error::New("ssh: the handshake did not finish in time"));
  return {std::make_shared<sshClient>(std::move(p)), sshVerdict::none, {}};
}

runResult sshRun(sshClient& c, const std::string& cmd, const std::string* stdinData, size_t limit,
                 base::Duration timeout) {
  sshClient::impl* p = c.get();
  ssh_session s = p->s.get();
  runResult res;
  if (p->down) {
    res.err = Error::New("ssh: the connection is closed");
    return res;
  }
  deadline dl(p->fd, timeout);
  capBuf out;
  out.max = limit;
  ssh_channel ch = ssh_channel_new(s);
  auto finish = [&](Error err) {
    if (ch) {
      ssh_channel_close(ch);
      ssh_channel_free(ch);
    }
    bool late = dl.finish();
    res.out = std::move(out.data);
    res.over = out.over;
    if (late) err = errNoAnswer;
    if (err) c.shutdown();
    res.err = err;
    return res;
  };
  if (!ch) return finish(sshError(s));
  if (ssh_channel_open_session(ch) != SSH_OK) return finish(sshError(s));
  if (ssh_channel_request_exec(ch, cmd.c_str()) != SSH_OK) return finish(sshError(s));
  if (stdinData) {
    const char* d = stdinData->data();
    size_t left = stdinData->size();
    while (left > 0) {
      int n = ssh_channel_write(ch, d, static_cast<uint32_t>(std::min<size_t>(left, 32768)));
      if (n == SSH_ERROR) break;  // a command that stopped reading early is not our failure
      d += n;
      left -= static_cast<size_t>(n);
    }
    if (!ssh_is_connected(s)) return finish(sshError(s));
    ssh_channel_send_eof(ch);
  }
  char buf[16384];
  for (;;) {
    int n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 200);
    if (n == SSH_ERROR) return finish(sshError(s));
    if (n > 0) out.write(buf, static_cast<size_t>(n));
    // Standard error is read only to keep the window open.
    while (ssh_channel_poll(ch, 1) > 0) {
      if (ssh_channel_read_nonblocking(ch, buf, sizeof buf, 1) <= 0) break;
    }
    if (n == 0 && (ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch))) break;
    if (!ssh_is_connected(s)) return finish(sshError(s));
  }
  res.status = ssh_channel_get_exit_status(ch);
  if (res.status < 0 && !ssh_is_connected(s)) return finish(sshError(s));
  return finish({});
}

execResult sshExec(sshClient& c, const std::string& cmd,
                   const std::function<void(const char*, size_t)>& sink, base::Duration timeout) {
  sshClient::impl* p = c.get();
  ssh_session s = p->s.get();
  execResult res;
  if (p->down) {
    res.startErr = Error::New("ssh: the connection is closed");
    return res;
  }
  deadline dl(p->fd, timeout);
  ssh_channel ch = ssh_channel_new(s);
  auto finish = [&] {
    if (ch) {
      ssh_channel_close(ch);
      ssh_channel_free(ch);
    }
    if (dl.finish()) {
      res.timedOut = true;
      res.startErr = res.endErr = Error{};
      res.status = -1;
    }
    if (res.status < 0) c.shutdown();
    return res;
  };
  if (!ch || ssh_channel_open_session(ch) != SSH_OK ||
      ssh_channel_request_exec(ch, cmd.c_str()) != SSH_OK) {
    res.startErr = sshError(s);
    return finish();
  }
  char buf[16384];
  for (;;) {
    int n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 200);
    if (n == SSH_ERROR) {
      res.endErr = sshError(s);
      return finish();
    }
    if (n > 0) sink(buf, static_cast<size_t>(n));
    while (ssh_channel_poll(ch, 1) > 0) {
      int e = ssh_channel_read_nonblocking(ch, buf, sizeof buf, 1);
      if (e <= 0) break;
      sink(buf, static_cast<size_t>(e));
    }
    if (n == 0 && (ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch))) break;
    if (!ssh_is_connected(s)) {
      res.endErr = sshError(s);
      return finish();
    }
  }
  res.status = ssh_channel_get_exit_status(ch);
  if (res.status < 0) res.endErr = ssh_is_connected(s) ? Error::New("ssh: the session ended without an exit status") : sshError(s);
  return finish();
}

}  // namespace vantoric
