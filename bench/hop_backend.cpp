// hop_backend.cpp: the backend's hop in C++ (see the header).
#include "hop_backend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/encoding.h"
#include "base/format.h"

namespace vantoric::bench {

namespace {

// The first byte of a binary link message is its type. Open, data and closed carry a 4-byte
// big-endian connection id next, and data then carries the channel frame; the challenge has 32
// random bytes instead.
constexpr uint8_t msgChallenge = 0x01, msgOpen = 0x10, msgData = 0x11, msgClosed = 0x12;
// 2 MiB. Both readers compare a peer's claimed length with this before sizing a buffer by it.
constexpr size_t frameLimit = 2 << 20;

// The port in the address stays 0, so the kernel picks a free one and getsockname reads it back.
// On failure port is left as it was.
int listenLoopback(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// A stream read may return fewer bytes than asked, hence the loop. The end of the stream partway
// counts as failure and leaves buf partly filled; n = 0 succeeds without a read, as an empty
// payload needs.
bool readFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

bool writeFull(int fd, const void* buf, size_t n) {
  const auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and by
    // default end the whole process.
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// The next connection on a listening socket, sent without delay; -1 once it is shut down.
int acceptNoDelay(int listenFd) {
  int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::string acceptFor(const std::string& key) {
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), sum, &n, EVP_sha1(), nullptr);
  return base::Base64Std(std::string_view(reinterpret_cast<const char*>(sum), n));
}

// The upgrade request's Sec-WebSocket-Key, read up to the blank line; empty on a bad request.
std::string upgradeKey(int fd) {
  std::string req;
  char c;
  while (req.size() < 8192 && req.find("\r\n\r\n") == std::string::npos) {
    // One byte at a time, so that nothing after the blank line is taken from the socket: what
    // follows belongs to readFrame.
    if (read(fd, &c, 1) != 1) return "";
    req += c;
  }
  const std::string name = "\r\nsec-websocket-key:";
  std::string lower = req;
  // Lowering keeps the length, so an offset found in lower also holds in req, from which the key
  // is cut with its case intact.
  for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  size_t at = lower.find(name);
  if (at == std::string::npos) return "";
  size_t from = req.find_first_not_of(' ', at + name.size());
  size_t end = req.find("\r\n", from);
  return req.substr(from, end - from);
}

// One client frame, unmasked; false at the end of the stream or a frame too big.
bool readFrame(int fd, uint8_t& opcode, std::string& payload) {
  uint8_t h[2];
  if (!readFull(fd, h, 2)) return false;
  opcode = h[0] & 0x0f;
  // Up to 125 this is the length itself; 126 and 127 announce 2 or 8 big-endian bytes. A payload
  // of 300 comes as 126, 0x01, 0x2c: (1 << 8) | 44 = 300.
  uint64_t len = h[1] & 0x7f;
  if (len == 126) {
    uint8_t e[2];
    if (!readFull(fd, e, 2)) return false;
    len = (uint64_t(e[0]) << 8) | e[1];
  } else if (len == 127) {
    uint8_t e[8];
    if (!readFull(fd, e, 8)) return false;
    len = 0;
    for (uint8_t b : e) len = (len << 8) | b;
  }
  if (len > frameLimit) return false;
  // An unmasked frame keeps the zero mask, and XOR with zero leaves its payload unchanged.
  uint8_t mask[4] = {0, 0, 0, 0};
  if ((h[1] & 0x80) && !readFull(fd, mask, 4)) return false;
  payload.resize(size_t(len));
  if (!readFull(fd, payload.data(), payload.size())) return false;
  for (size_t i = 0; i < payload.size(); i++) payload[i] = char(payload[i] ^ mask[i % 4]);
  return true;
}

// One whole message in one final frame, unmasked as a server sends it. 1000 bytes get the header
// 0x82 (binary), 126, 0x03, 0xe8.
std::string frameOf(uint8_t opcode, const std::string& payload) {
  std::string f;
  f += char(0x80 | opcode);
  if (payload.size() < 126) {
    f += char(payload.size());
  } else if (payload.size() < 65536) {
    f += char(126);
    f += char(payload.size() >> 8);
    f += char(payload.size() & 0xff);
  } else {
    f += char(127);
    for (int s = 56; s >= 0; s -= 8) f += char((uint64_t(payload.size()) >> s) & 0xff);
  }
  return f + payload;
}

std::string idBytes(uint32_t id) {
  return {char(id >> 24), char((id >> 16) & 0xff), char((id >> 8) & 0xff), char(id & 0xff)};
}

}  // namespace

base::Result<std::unique_ptr<hopBackend>> hopBackend::Start() {
  std::unique_ptr<hopBackend> b(new hopBackend);
  b->wsListen_ = listenLoopback(b->wsPort_);
  b->tcpListen_ = listenLoopback(b->tcpPort_);
  if (b->wsListen_ < 0 || b->tcpListen_ < 0)
    return {nullptr, base::Errorf("hop backend: listening on loopback: %s", std::strerror(errno))};
  // Held while both threads are added, since acceptPhones may append to threads_ as soon as it
  // runs.
  std::lock_guard lk(b->mu_);
  b->threads_.emplace_back([p = b.get()] { p->serveLink(); });
  b->threads_.emplace_back([p = b.get()] { p->acceptPhones(); });
  return {std::move(b), {}};
}

hopBackend::~hopBackend() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    // Shutting a socket down ends the call waiting on it; closing waits for the threads.
    for (int fd : {wsListen_, tcpListen_, ws_}) {
      if (fd >= 0) shutdown(fd, SHUT_RDWR);
    }
    for (auto& [id, fd] : phones_) shutdown(fd, SHUT_RDWR);
  }
  // Threads started while joining (a phone just accepted) are joined too.
  for (;;) {
    {
      std::lock_guard lk(mu_);
      // Swapped out so that joining happens without mu_, which the threads may need to finish.
      // Once acceptPhones is joined nothing more is added, so a later pass finds the list empty.
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
    threads.clear();
  }
  for (int fd : {wsListen_, tcpListen_, ws_}) {
    if (fd >= 0) close(fd);
  }
  for (auto& [id, fd] : phones_) close(fd);
}

std::string hopBackend::address() const { return base::Sprintf("http://127.0.0.1:%d", wsPort_); }

std::string hopBackend::phoneAddr() const { return base::Sprintf("127.0.0.1:%d", tcpPort_); }

bool hopBackend::waitLinked(base::Duration limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, std::chrono::nanoseconds(limit.count()), [&] { return linked_; });
}

bool hopBackend::sendMsg(uint8_t opcode, const std::string& payload) {
  int fd;
  {
    // mu_ covers only the copy of ws_, so a slow write never blocks the other state. The number
    // stays valid because ws_ is closed only after the threads are joined.
    std::lock_guard lk(mu_);
    fd = ws_;
  }
  if (fd < 0) return false;
  std::string f = frameOf(opcode, payload);
  std::lock_guard w(writeMu_);
  return writeFull(fd, f.data(), f.size());
}

void hopBackend::serveLink() {
  int fd = acceptNoDelay(wsListen_);
  if (fd < 0) return;
  {
    std::lock_guard lk(mu_);
    // The destructor shuts down only the sockets it can see under mu_. One accepted after that
    // would keep its thread reading, and the join waiting.
    if (stopping_) {
      close(fd);
      return;
    }
    ws_ = fd;
  }
  std::string key = upgradeKey(fd);
  if (key.empty()) return;
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      acceptFor(key) + "\r\n\r\n";
  if (!writeFull(fd, answer.data(), answer.size())) return;
  std::string challenge(33, '\0');
  challenge[0] = char(msgChallenge);
  RAND_bytes(reinterpret_cast<unsigned char*>(challenge.data()) + 1, 32);
  if (!sendMsg(0x2, challenge)) return;
  uint8_t op;
  std::string m;
  if (!readFrame(fd, op, m)) return;  // the hello
  {
    std::lock_guard lk(mu_);
    linked_ = true;
  }
  cv_.notify_all();
  while (readFrame(fd, op, m)) {
    if (op == 0x9) {  // the relay's ping
      if (!sendMsg(0xA, m)) return;
      continue;
    }
    if (op == 0x8) return;
    if (op != 0x2 || m.size() < 5) continue;  // status messages and the like
    uint32_t id = (uint32_t(uint8_t(m[1])) << 24) | (uint32_t(uint8_t(m[2])) << 16) |
                  (uint32_t(uint8_t(m[3])) << 8) | uint8_t(m[4]);
    int pfd = -1;
    {
      std::lock_guard lk(mu_);
      if (auto it = phones_.find(id); it != phones_.end()) pfd = it->second;
    }
    if (pfd < 0) continue;
    if (uint8_t(m[0]) == msgData) {
      // The phone's framing: a 4-byte length, then the channel frame.
      uint32_t n = uint32_t(m.size() - 5);
      // The 5 bytes of type and id give way to 4 of length: a 105-byte message becomes 104 bytes
      // for the phone, 100 of them the frame.
      m.replace(0, 5, idBytes(n));
      writeFull(pfd, m.data(), m.size());
    } else if (uint8_t(m[0]) == msgClosed) {
      // This ends the read in carryPhone, which then sends its own closed message.
      shutdown(pfd, SHUT_RDWR);
    }
  }
}

void hopBackend::acceptPhones() {
  for (uint32_t id = 1;; id++) {
    int fd = acceptNoDelay(tcpListen_);
    if (fd < 0) return;
    std::lock_guard lk(mu_);
    if (stopping_) {
      close(fd);
      return;
    }
    // Entered before the thread starts, so that the relay's first answer to the open message finds
    // the phone.
    phones_[id] = fd;
    threads_.emplace_back([this, id, fd] { carryPhone(id, fd); });
  }
}

void hopBackend::carryPhone(uint32_t id, int fd) {
  // Fails while there is no link: a phone that connects too early is dropped, so waitLinked comes
  // first.
  if (sendMsg(0x2, char(msgOpen) + idBytes(id))) {
    std::string m;
    for (;;) {
      uint8_t len[4];
      if (!readFull(fd, len, 4)) break;
      size_t n = (size_t(len[0]) << 24) | (size_t(len[1]) << 16) | (size_t(len[2]) << 8) | len[3];
      if (n > frameLimit) break;
      m.assign(5 + n, '\0');
      m[0] = char(msgData);
      m.replace(1, 4, idBytes(id));
      // The frame is read straight in behind its type and id.
      if (!readFull(fd, m.data() + 5, n) || !sendMsg(0x2, m)) break;
    }
    sendMsg(0x2, char(msgClosed) + idBytes(id));
  }
  // Closed with the others at the end, so that the link's thread never writes to a number
  // given to another socket.
  shutdown(fd, SHUT_RDWR);
}

}  // namespace vantoric::bench
