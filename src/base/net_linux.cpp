// net_linux.cpp: TCP connections and listeners as Streams, and host:port handling, on Linux.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/net.h"

namespace vantoric::base {

// Converts addresses between text and bytes, and turns host:port text into TCP sockets wrapped as
// Stream and Listener objects. DialTCP takes a connected non-blocking socket from DialTCPSocket
// and makes it blocking, while ListenTCP binds a socket whose Accept hands out the same connection
// type. Waits on sockets run in slices of at most a second, so that a Close, a stop request or a
// moved deadline is noticed. Close only shuts a socket down; the destructor releases the
// descriptor, so an object must outlive the calls other threads have running on it.
std::vector<uint8_t> ParseIP(std::string_view text) {
  std::string t(text);
  uint8_t buf[16];
  if (inet_pton(AF_INET, t.c_str(), buf) == 1) return {buf, buf + 4};
  if (inet_pton(AF_INET6, t.c_str(), buf) == 1) return {buf, buf + 16};
  return {};
}

// The length check comes first because inet_ntop reads 4 or 16 bytes by family and is never told
// how many there are.
std::string IPText(const std::vector<uint8_t>& ip) {
  char buf[INET6_ADDRSTRLEN];
  if (ip.size() != 4 && ip.size() != 16) return "";
  if (!inet_ntop(ip.size() == 4 ? AF_INET : AF_INET6, ip.data(), buf, sizeof buf)) return "";
  return buf;
}

namespace {

// A family other than the two handled leaves the host empty and the port 0, which gives ":0".
// JoinHostPort adds the brackets for IPv6.
std::string sockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
    // An IPv4 peer on a dual-stack socket reads as plain IPv4.
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      in_addr v4;
      std::memcpy(&v4, &a->sin6_addr.s6_addr[12], 4);
      inet_ntop(AF_INET, &v4, host, sizeof host);
    }
  }
  return JoinHostPort(host, std::to_string(port));
}

// Milliseconds until the deadline for poll, at most a second, so that a deadline set or
// changed meanwhile is seen (also when there was none); 0 when already past.
int pollTimeout(MonoTime deadline) {
  if (deadline == MonoTime{}) return 1000;
  auto left = deadline - MonoNow();
  if (left <= Duration::zero()) return 0;
  // Rounded up, so that 0.3 ms left waits 1 ms; rounded down to 0, poll would return at once and
  // the caller would spin until the deadline.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, 1000));
}

// Owns fd, which must be a blocking socket because Read waits inside recv. One thread may read
// while another writes, and Close and the deadline setters may come from others, but two readers
// at once would race on receiveTimeoutUs_.
class tcpConn : public Stream {
 public:
  tcpConn(int fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {}
  ~tcpConn() override {
    Close();
    ::close(fd_);
  }

  // A read waits in recv itself, woken by the socket's receive timeout at the deadline and at
  // least every second (a deadline may change meanwhile), and by Close's shutdown: one call per
  // read, where a poll first would make two. A passed deadline fails the call even when bytes
  // are waiting. Writes try the socket first and poll only when it would block.
  Result<size_t> Read(uint8_t* p, size_t n) override {
    for (;;) {
      // Tested before the deadline, so a closed connection reports ErrClosed even when its
      // deadline has passed too.
      if (closed_) return {0, ErrClosed};
      MonoTime d = readDeadline();
      if (passed(d)) return {0, ErrTimeout};
      if (Error err = boundReceive(d)) return {0, err};
      ssize_t k = ::recv(fd_, p, n, 0);
      if (k > 0) return {static_cast<size_t>(k), {}};
      // recv gives 0 both when the peer has finished sending and after our own shutdown; closed_
      // tells the two apart.
      if (k == 0) return {0, closed_ ? ErrClosed : ErrEOF};
      // EAGAIN: the receive timeout ran out; look at the deadline again.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      if (closed_) return {0, ErrClosed};
      return {0, SysError("read", errno)};
    }
  }

  // Returns success only when all n bytes have been handed to the system. After an error some of
  // them may already have been sent, and the caller isn't told how many, so the write can't simply
  // be repeated.
  Error Write(const uint8_t* p, size_t n) override {
    bool wait = false;
    while (n > 0) {
      if (closed_) return ErrClosed;
      if (wait) {
        if (Error err = waitFor(POLLOUT, writeDeadline())) return err;
      } else if (passed(writeDeadline())) {
        return ErrTimeout;
      }
      // MSG_DONTWAIT keeps this one call from blocking on the blocking socket. Without
      // MSG_NOSIGNAL, a write to a connection the peer has closed would raise SIGPIPE, which ends
      // the process by default.
      ssize_t k = ::send(fd_, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (k < 0) {
        // Only a full send buffer makes the next round poll; an interrupted call is just tried
        // again.
        if (errno == EAGAIN) wait = true;
        if (errno == EAGAIN || errno == EINTR) continue;
        if (closed_) return ErrClosed;
        return SysError("write", errno);
      }
      // After a partial send the socket is tried again directly: if 6000 of 10000 bytes went out,
      // p moves on by 6000 and n is 4000.
      wait = false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return {};
  }

  // closed_ is set before the shutdown, so a call woken by it already finds the flag and reports
  // ErrClosed. The exchange lets only the first of several callers shut down.
  void Close() override {
    // Shutdown rather than close: a blocked poll in another thread wakes, and the descriptor
    // number cannot be reused under it.
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }
  // Ends the sending direction only: the peer reads an end of stream while Read here goes on
  // working.
  void CloseWrite() override {
    if (!closed_) ::shutdown(fd_, SHUT_WR);
  }

  // Doesn't wake a Read that is already waiting; that call sees the new value when its current
  // slice ends, within about a second. MonoTime{} removes the deadline.
  void SetReadDeadline(MonoTime t) override {
    std::lock_guard lk(mu_);
    rd_ = t;
  }
  void SetWriteDeadline(MonoTime t) override {
    std::lock_guard lk(mu_);
    wd_ = t;
  }
  std::string RemoteAddr() const override { return remote_; }

 private:
  static bool passed(MonoTime d) { return d != MonoTime{} && MonoNow() >= d; }
  MonoTime readDeadline() {
    std::lock_guard lk(mu_);
    return rd_;
  }
  MonoTime writeDeadline() {
    std::lock_guard lk(mu_);
    return wd_;
  }
  // Sets the receive timeout to what is left until d, at most a second; the call is skipped
  // when the value is the one already set, as it is while deadlines are far off.
  Error boundReceive(MonoTime d) {
    // A deadline 250 ms off gives 250000, one 5 s off stays at 1000000. The lower bound of 1
    // matters because the deadline may pass after Read's check, and a zero SO_RCVTIMEO means
    // waiting without limit.
    int64_t us = 1000000;
    if (d != MonoTime{}) {
      int64_t left = std::chrono::ceil<std::chrono::microseconds>(d - MonoNow()).count();
      us = std::clamp<int64_t>(left, 1, us);
    }
    if (us == receiveTimeoutUs_) return {};
    timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
      return SysError("setsockopt", errno);
    // Remembered only after the call succeeded, so a failed one isn't taken as set next time.
    receiveTimeoutUs_ = us;
    return {};
  }
  // Fetches the deadline anew each round, so one moved during the wait counts from the next slice.
  Error waitFor(short ev, MonoTime deadline) {
    for (;;) {
      if (closed_) return ErrClosed;
      MonoTime d = (ev == POLLIN) ? readDeadline() : writeDeadline();
      if (d != MonoTime{} && MonoNow() >= d) return ErrTimeout;
      pollfd pfd{fd_, ev, 0};
      int r = ::poll(&pfd, 1, pollTimeout(d));
      // poll also returns for an error or hang-up on the socket; the send that follows then gets
      // the actual error.
      if (r > 0) return {};
      if (r < 0 && errno != EINTR) return SysError("poll", errno);
      (void)deadline;
    }
  }

  int fd_;
  std::string remote_;
  std::atomic<bool> closed_{false};
  int64_t receiveTimeoutUs_ = 0;  // SO_RCVTIMEO as last set (0: never); the reader's own
  std::mutex mu_;  // guards rd_, wd_
  MonoTime rd_{}, wd_{};
};

// Owns the listening descriptor. Addr and Port return what was read after binding, so they stay
// valid after Close.
class tcpListener : public Listener {
 public:
  tcpListener(int fd, std::string addr, int port) : fd_(fd), addr_(std::move(addr)), port_(port) {}
  ~tcpListener() override {
    Close();
    ::close(fd_);
  }
  Result<std::unique_ptr<Stream>> Accept() override {
    for (;;) {
      if (closed_) return {nullptr, ErrClosed};
      pollfd pfd{fd_, POLLIN, 0};
      int r = ::poll(&pfd, 1, 500);
      // Tested again because Close's shutdown is one of the things that ends the poll.
      if (closed_) return {nullptr, ErrClosed};
      if (r <= 0) continue;
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      // Without SOCK_NONBLOCK the new socket is blocking, as tcpConn's Read needs.
      int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      if (c < 0) {
        // ECONNABORTED means a peer gave up before it was accepted, which is no reason to stop
        // listening.
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        if (closed_) return {nullptr, ErrClosed};
        return {nullptr, SysError("accept", errno)};
      }
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return {std::make_unique<tcpConn>(c, sockaddrText(ss)), {}};
    }
  }
  void Close() override {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }
  std::string Addr() const override { return addr_; }
  int Port() const override { return port_; }

 private:
  int fd_;
  std::string addr_;
  int port_;
  std::atomic<bool> closed_{false};
};

}  // namespace

// Once the dial succeeds the descriptor belongs to this function, until it is closed on failure or
// passed to tcpConn.
Result<std::unique_ptr<Stream>> DialTCP(std::string_view addr, Duration timeout,
                                        std::stop_token stop) {
  auto [fd, err] = DialTCPSocket(addr, timeout, stop);
  if (err) return {nullptr, err};
  // Reads wait inside recv, which needs a blocking socket; writes never block (MSG_DONTWAIT).
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    // Built before close, which may overwrite errno.
    Error ferr = SysError("fcntl", errno);
    ::close(fd);
    return {nullptr, ferr};
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return {std::make_unique<tcpConn>(fd, sockaddrText(ss)), {}};
}

// Tries the resolved addresses in turn until one connects. One deadline covers all attempts, so a
// slow first address leaves less time for the next. On failure the descriptor is -1 and the error
// is that of the last attempt.
Result<int> DialTCPSocket(std::string_view addr, Duration timeout, std::stop_token stop) {
  auto [hp, err] = SplitHostPort(addr);
  if (err) return {-1, Errorf("dial tcp %s: %w", addr, err)};
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  std::string host = hp.host.empty() ? "localhost" : hp.host;
  int gai = getaddrinfo(host.c_str(), hp.port.c_str(), &hints, &res);
  if (gai != 0) return {-1, Errorf("dial tcp %s: lookup %s: %s", addr, host, gai_strerror(gai))};
  MonoTime deadline = timeout > Duration::zero() ? MonoNow() + timeout : MonoTime{};
  Error last = Errorf("dial tcp %s: no address", addr);
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, so that connect returns EINPROGRESS and the loop below can watch for stop and
    // the deadline.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = Errorf("dial tcp %s: %w", addr, SysError("socket", errno));
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc < 0 && errno != EINPROGRESS) {
      last = Errorf("dial tcp %s: %w", addr, SysError("connect", errno));
      ::close(fd);
      continue;
    }
    bool ok = rc == 0;
    while (!ok) {
      if (stop.stop_requested()) {
        last = Errorf("dial tcp %s: operation was canceled", addr);
        break;
      }
      // Slices of 100 ms bound how late a stop request is noticed; with 250 ms left the waits are
      // about 100, 100 and 50.
      int wait = 100;
      if (deadline != MonoTime{}) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - MonoNow())
                        .count();
        if (left <= 0) {
          last = Errorf("dial tcp %s: %w", addr, ErrTimeout);
          break;
        }
        wait = static_cast<int>(std::min<int64_t>(left, 100));
      }
      pollfd pfd{fd, POLLOUT, 0};
      int r = ::poll(&pfd, 1, wait);
      if (r > 0) {
        // Writable only means that the attempt is over; SO_ERROR says how it ended, for example
        // with ECONNREFUSED.
        int soerr = 0;
        socklen_t len = sizeof soerr;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr != 0) {
          last = Errorf("dial tcp %s: %w", addr, SysError("connect", soerr));
          break;
        }
        ok = true;
      }
    }
    if (!ok) {
      ::close(fd);
      // A cancel or a spent deadline ends the whole dial, while a refused connection moves on to
      // the next address.
      if (stop.stop_requested() || (deadline != MonoTime{} && MonoNow() >= deadline)) break;
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    freeaddrinfo(res);
    return {fd, {}};
  }
  freeaddrinfo(res);
  return {-1, last};
}

// Resolves or builds the address, then binds and listens. A numeric port is required even though
// getaddrinfo would also take service names.
Result<std::unique_ptr<Listener>> ListenTCP(std::string_view addr) {
  auto [hp, err] = SplitHostPort(addr);
  if (err) return {nullptr, Errorf("listen tcp %s: %w", addr, err)};
  auto [port, perr] = ParsePort(hp.port);
  if (perr) return {nullptr, Errorf("listen tcp %s: %w", addr, perr)};
  sockaddr_storage ss{};
  socklen_t len;
  int family;
  if (hp.host.empty()) {
    family = AF_INET6;
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    int gai = getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &res);
    if (gai != 0) return {nullptr, Errorf("listen tcp %s: lookup %s: %s", addr, hp.host, gai_strerror(gai))};
    // Only the first resolved address is used, and it is copied because freeaddrinfo releases the
    // list.
    std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
    len = res->ai_addrlen;
    family = res->ai_family;
    freeaddrinfo(res);
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && hp.host.empty()) {
    // No IPv6 on this machine: all IPv4 addresses instead.
    family = AF_INET;
    ss = {};
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return {nullptr, Errorf("listen tcp %s: %w", addr, SysError("socket", errno))};
  int one = 1, zero = 0;
  // Lets a restarted process bind its port again while old connections are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Turned off explicitly because the system's default may be IPv6 only, which would shut out IPv4
  // peers on the empty host.
  if (family == AF_INET6 && hp.host.empty()) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0 || ::listen(fd, 128) < 0) {
    // Saved before close can change it; a failed listen is reported under "bind" as well.
    int e = errno;
    ::close(fd);
    return {nullptr, Errorf("listen tcp %s: %w", addr, SysError("bind", e))};
  }
  // Asked back from the system, because with port 0 the real port is known only after bind.
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  int bport = bound.ss_family == AF_INET
                  ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                  : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  return {std::make_unique<tcpListener>(fd, sockaddrText(bound), bport), {}};
}

}  // namespace vantoric::base
