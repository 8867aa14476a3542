// backend.cpp: the backend stand-in (backend_standin.py on Debian's python3-websockets) run for a
// test.
#include "support/backend.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>

#include "base/format.h"
#include "base/net.h"
#include "support/process.h"

namespace vantoric::testing {

namespace {

// Starts a Python process as the far end of a link under test and turns its output into a list of
// events that a test can wait on. Start forks it with pipes on its standard streams, then hands
// the output pipe to a reader thread. That thread splits lines and appends them to lists guarded
// by mu_, waking the waiters; commands go the other way through in_. The destructor closes the
// input, reaps the process and joins the thread, in that order. Separate helpers make hex text and
// a throwaway CA.
std::string scriptPath() {
#ifdef VANTORIC_SOURCE_DIR
  return std::string(VANTORIC_SOURCE_DIR) + "/tests/support/backend_standin.py";
#else
  return "tests/support/backend_standin.py";
#endif
}

}  // namespace

std::string hexOf(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: a signed char of 0x80 or more would give a negative index. Byte
  // 0xAF gives digits[10] and digits[15], "af".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

base::Result<std::unique_ptr<Backend>> Backend::Start(Options o) {
  std::vector<std::string> argv = {"/usr/bin/python3", scriptPath()};
  if (!o.cert.empty()) argv.insert(argv.end(), {"--cert", o.cert, "--key", o.key});
  if (!o.expectKey.empty()) argv.insert(argv.end(), {"--expect-key", o.expectKey});
  std::vector<char*> args;
  // The pointers lead into argv's strings, so argv must stay unchanged until the exec. Building
  // the list before the fork leaves the child with system calls only, which matters when other
  // threads may hold the allocator's lock.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  int inPipe[2], outPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0) return {nullptr, base::SysError("pipe", errno)};
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    close(inPipe[0]);
    close(inPipe[1]);
    return {nullptr, base::SysError("pipe", errno)};
  }
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return {nullptr, base::SysError("fork", errno)};
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Covers a parent that died between the fork and the prctl, for which no death signal would
    // come.
    if (getppid() != parent) _exit(127);
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(outPipe[1], 2);
    execv(args[0], args.data());
    _exit(127);
  }
  close(inPipe[0]);
  // While this copy of the write end is open, readLoop would never see the end of the output.
  close(outPipe[1]);
  std::unique_ptr<Backend> b(new Backend);
  b->tls_ = !o.cert.empty();
  b->pid_ = pid;
  b->in_ = inPipe[1];
  int fd = outPipe[0];
  // The thread keeps a plain pointer, which stays good when the unique_ptr is moved out, as the
  // object itself does not move. readLoop closes fd.
  b->reader_ = std::jthread([raw = b.get(), fd] { raw->readLoop(fd); });
  // The ports are known only from this event. On failure b's destructor ends the process, after
  // dump has collected its output, standard error included.
  int i = b->waitEv("listening");
  if (i < 0) return {nullptr, base::Errorf("the backend stand-in did not start:\n%s", b->dump())};
  base::Json ev = b->events()[size_t(i)];
  b->wsPort_ = ev["ws"].get<int>();
  b->tcpPort_ = ev["tcp"].get<int>();
  return {std::move(b), {}};
}

Backend::~Backend() {
  if (in_ >= 0) close(in_);
  if (pid_ > 0) {
    // Closing its input ends it; a stand-in stuck elsewhere is killed. Its pidfd turns
    // readable when it ends.
    int pfd = int(syscall(SYS_pidfd_open, pid_, 0));
    pollfd p{pfd, POLLIN, 0};
    if (pfd < 0 || poll(&p, 1, 10000) != 1) kill(pid_, SIGKILL);
    if (pfd >= 0) close(pfd);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // Joined here because reader_ is declared before mu_, cv_ and the lists: its own destructor
  // would run after theirs, with the thread still using them.
  if (reader_.joinable()) reader_.join();
}

std::string Backend::address() const {
  return base::Sprintf("%s://127.0.0.1:%d", tls_ ? "https" : "http", wsPort_);
}

std::string Backend::phoneAddr() const { return base::Sprintf("127.0.0.1:%d", tcpPort_); }

void Backend::command(const std::string& line) {
  std::string l = line + "\n";
  size_t off = 0;
  while (off < l.size()) {
    ssize_t n = write(in_, l.data() + off, l.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += size_t(n);
  }
}

std::vector<base::Json> Backend::events() {
  std::lock_guard lk(mu_);
  return events_;
}

// Take the mark before causing an event: with 3 events so far it returns 3, and a wait from 3
// ignores indexes 0 to 2.
size_t Backend::mark() {
  std::lock_guard lk(mu_);
  return events_.size();
}

int Backend::waitEvent(const std::function<bool(const base::Json&)>& match, size_t from,
                       base::Duration limit) {
  std::unique_lock lk(mu_);
  auto until = std::chrono::steady_clock::now() + limit;
  // i survives the wakeups, so an event is tested once per call. match runs with mu_ held and must
  // not call back into this object.
  for (size_t i = from;;) {
    for (; i < events_.size(); i++)
      if (match(events_[i])) return int(i);
    // Tested after the scan, so an event that arrived just before the end is still found.
    if (ended_) return -1;
    if (cv_.wait_until(lk, until) == std::cv_status::timeout && i == events_.size()) return -1;
  }
}

int Backend::waitEv(const std::string& ev, size_t from, base::Duration limit) {
  return waitEvent([&](const base::Json& e) { return e.value("ev", "") == ev; }, from, limit);
}

int Backend::count(const std::function<bool(const base::Json&)>& match, size_t from) {
  std::lock_guard lk(mu_);
  int n = 0;
  for (size_t i = from; i < events_.size(); i++) n += match(events_[i]);
  return n;
}

std::string Backend::dump() {
  std::lock_guard lk(mu_);
  std::string out;
  for (auto& e : events_) out += e.dump() + "\n";
  for (auto& l : other_) out += l + "\n";
  return out;
}

void Backend::readLoop(int fd) {
  std::string buf;
  char chunk[4096];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, size_t(n));
    size_t nl;
    // A read may bring several lines or part of one; an unfinished line stays in buf for the next
    // read.
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      base::Json ev = base::Json::parse(line, nullptr, false);
      std::lock_guard lk(mu_);
      // Parsing without exceptions makes plain text a discarded value, which goes to other_. Only
      // objects enter events_, which waitEv needs, since value() throws on other kinds.
      if (ev.is_object())
        events_.push_back(std::move(ev));
      else
        other_.push_back(line);
      cv_.notify_all();
    }
  }
  close(fd);
  std::lock_guard lk(mu_);
  ended_ = true;
  cv_.notify_all();
}

base::Result<TestCA> makeTestCA(const std::string& dir) {
  TestCA ca{dir + "/ca.pem", dir + "/cert.pem", dir + "/key.pem"};
  std::string caKey = dir + "/ca.key", csr = dir + "/cert.csr", ext = dir + "/ext.cnf";
  {
    int fd = open(ext.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The address goes in subjectAltName because TLS clients check an IP there. It is passed at
    // signing, the step that sets the certificate's extensions.
    std::string text = "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    if (fd < 0 || write(fd, text.data(), text.size()) != ssize_t(text.size()))
      return {{}, base::Error::New("writing the certificate's extensions")};
    close(fd);
  }
  // The order matters: the last step signs the second's request with the first's CA key. -nodes
  // leaves the keys unencrypted, so openssl asks for no passphrase.
  std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", caKey, "-out", ca.caFile, "-days", "2", "-subj", "/CN=vantoric test CA"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", ca.keyFile, "-out", csr, "-subj", "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", csr, "-CA", ca.caFile, "-CAkey", caKey, "-CAcreateserial",
       "-out", ca.certFile, "-days", "2", "-extfile", ext},
  };
  for (auto& s : steps) {
    ProgramResult r = runProgram(s);
    if (r.code != 0) return {{}, base::Errorf("%s failed: %s", s[1], r.err)};
  }
  return {ca, {}};
}

}  // namespace vantoric::testing
