// sshd.cpp: a real OpenSSH server for tests: its own host keys and config on a free loopback port,
// a dedicated local user to sign in as, and everything stopped by pid and removed afterwards.
#include "support/sshd.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/process.h"

namespace vantoric::testing {

namespace fs = std::filesystem;

namespace {

// Runs a real sshd as a child process, together with the local account that signs in to it.
// TestUser and the host keys come first: Sshd::start refuses a user that has an error and lists in
// its config the key files it finds. The child's stderr comes back over a pipe to a reader thread,
// which splits it into lines_ under mu_ and wakes waitLog. That log tells start when the server
// listens, and the pipe's end tells waiters that nothing more will come.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The pids whose parent is ppid.
std::vector<pid_t> childrenOf(pid_t ppid) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string n = e.path().filename().string();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this read; the text is then empty and the entry is
    // skipped.
    std::string st = slurp("/proc/" + n + "/stat");
    // The command name may itself hold spaces or ')', so only the last ')' surely ends it. From
    // "12 (a) b) S 7 ..." the text at rp + 2 is "S 7 ...", so the parent is 7.
    size_t rp = st.rfind(')');
    if (rp == std::string::npos) continue;
    std::istringstream in(st.substr(rp + 2));
    char state;
    pid_t parent = 0;
    in >> state >> parent;
    if (parent == ppid) out.push_back(std::stoi(n));
  }
  return out;
}

}  // namespace

bool signsIn(const std::string& keyPath, const std::string& user, int port) {
  // IdentitiesOnly keeps an agent's other keys from being offered, and BatchMode turns a password
  // prompt into a failure instead of a hang.
  auto r = runProgram({"ssh", "-F", "/dev/null", "-i", keyPath, "-o", "IdentitiesOnly=yes", "-o",
                       "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                       "UserKnownHostsFile=/dev/null", "-p", std::to_string(port),
                       user + "@127.0.0.1", "echo", "in"});
  return r.code == 0 && r.out == "in\n";
}

HeldPort holdPort() {
  // Close-on-exec matters because Sshd::start forks while this is open: a server that inherited it
  // would keep the port bound after the holder closed it.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero, so the kernel picks a free port, and getsockname then learns its
  // number.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return {fd, ntohs(a.sin_port)};
}

// ---- the user ----

TestUser::TestUser(const std::string& name, const std::string& home) : name_(name), home_(home) {
  if (geteuid() != 0) {
    err_ = "not root";
    return;
  }
  runProgram({"userdel", "-r", name_});  // a leftover of an interrupted run
  // The "*" matches no password, yet sshd does not take the account for locked as it would with a
  // leading "!", so keys still work.
  auto r = runProgram({"useradd", "-M", "-d", home_, "-s", "/bin/sh", "-p", "*", name_});
  if (r.code != 0) {
    err_ = "useradd: " + r.err;
    return;
  }
  passwd* pw = getpwnam(name_.c_str());
  if (!pw || pw->pw_uid == 0) {
    // Never made_ without a uid of its own: the destructor kills every process of that uid.
    err_ = "no passwd entry";
    runProgram({"userdel", "-f", name_});
    return;
  }
  made_ = true;
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
  fs::create_directories(home_ + "/.ssh");
  chmod(home_.c_str(), 0755);
  giveToUser(home_);
  giveToUser(home_ + "/.ssh");
  chmod((home_ + "/.ssh").c_str(), 0700);
}

TestUser::~TestUser() {
  if (!made_) return;
  killProcesses();
  runProgram({"userdel", "-f", name_});
}

void TestUser::killProcesses() const {
  // uid_ is 0 until the account is made, and matching on 0 would kill root's processes, this one
  // among them.
  if (!made_ || uid_ == 0) return;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string n = e.path().filename().string();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat st;
    if (stat(e.path().c_str(), &st) == 0 && st.st_uid == uid_) kill(std::stoi(n), SIGKILL);
  }
}

void TestUser::giveToUser(const std::string& path) const {
  // A file the user cannot own would fail the test later, far from its cause.
  if (chown(path.c_str(), uid_, gid_) != 0) {
    std::perror(("chown " + path).c_str());
    std::abort();
  }
}

void TestUser::writeFile(const std::string& rel, const std::string& data) const {
  fs::path p = fs::path(home_) / rel;
  fs::create_directories(p.parent_path());
  // Stops at home by length: with home /tmp/h and rel a/b/c it hands over /tmp/h/a/b, then
  // /tmp/h/a, and ends at /tmp/h.
  for (fs::path d = p.parent_path(); d.string().size() > home_.size(); d = d.parent_path())
    giveToUser(d.string());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
  giveToUser(p.string());
}

void TestUser::authorize(const std::vector<std::string>& lines) const {
  std::string text;
  // An empty list writes an empty file, which lets no key in.
  for (const auto& l : lines) text += l + "\n";
  writeFile(".ssh/authorized_keys", text);
  chmod((home_ + "/.ssh/authorized_keys").c_str(), 0600);
}

// ---- keys ----

std::string makeHostKeys(const std::string& dir, const std::vector<std::string>& types) {
  fs::create_directories(dir);
  for (const auto& t : types) {
    // Sshd::start finds the keys by this ssh_host_ prefix.
    std::string f = dir + "/ssh_host_" + t + "_key";
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", t, "-N", "", "-f", f, "-C", ""};
    if (t == "rsa") argv.insert(argv.end(), {"-b", "2048"});
    auto r = runProgram(argv);
    if (r.code != 0) return "ssh-keygen: " + r.err;
  }
  return "";
}

// ---- the server ----

std::string Sshd::start(const std::string& dir, const std::string& keyDir, const TestUser& user,
                        const std::vector<std::string>& extra, int port) {
  if (!user.error().empty()) return "no test user: " + user.error();
  // Some sshd builds need this directory for privilege separation and refuse to start without it;
  // when it exists already, mkdir changes nothing.
  mkdir("/run/sshd", 0755);
  if (port) {
    port_ = port;
  } else {
    if (held_.fd < 0) held_ = holdPort();
    port_ = held_.port;
  }
  pubs_.clear();
  std::string cfg = "ListenAddress 127.0.0.1\nPort " + std::to_string(port_) + "\n";
  std::vector<std::string> keys;
  for (const auto& e : fs::directory_iterator(keyDir)) {
    std::string n = e.path().filename().string();
    if (n.rfind("ssh_host_", 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) != ".pub")
      keys.push_back(e.path().string());
  }
  // Directory order is not fixed; sorting gives the HostKey lines and pubs_ the same order each
  // time.
  std::sort(keys.begin(), keys.end());
  for (const auto& k : keys) {
    cfg += "HostKey " + k + "\n";
    std::string pub = slurp(k + ".pub");
    while (!pub.empty() && (pub.back() == '\n' || pub.back() == ' ')) pub.pop_back();
    pubs_.push_back(pub);
  }
  cfg +=
      "PidFile none\nUsePAM no\nStrictModes no\nPasswordAuthentication no\n"
      "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\nLogLevel VERBOSE\n"
      "AuthorizedKeysFile .ssh/authorized_keys\nMaxStartups 100:30:200\n"
      "AllowUsers " +
      user.name() + "\n";
  // sshd keeps the first value it reads for most keywords, so an extra line can add a setting but
  // seldom replaces one from above.
  for (const auto& l : extra) cfg += l + "\n";
  fs::create_directories(dir);
  std::string cfgPath = dir + "/sshd_config";
  std::ofstream(cfgPath, std::ios::trunc) << cfg;

  int p[2];
  // Both ends close on exec but dup2's copies do not, so sshd keeps only its stderr as a way into
  // the pipe.
  if (pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
  pid_ = fork();
  if (pid_ == 0) {
    dup2(p[1], 2);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    // With -D the server stays in the foreground, so pid_ is its own pid, and -e sends its log to
    // stderr, the pipe.
    execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", cfgPath.c_str(), nullptr);
    _exit(127);
  }
  // While this process held a write end, readLog would never see the pipe end.
  close(p[1]);
  {
    std::lock_guard lk(mu_);
    // Cleared before the new reader starts: an old "Server listening on" line would let waitLog
    // succeed at once.
    lines_.clear();
    ended_ = false;
  }
  reader_ = std::thread([this, fd = p[0]] { readLog(fd); });
  if (!waitLog("Server listening on")) {
    auto lines = logLines();
    stop();
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    return "sshd did not start: " + all;
  }
  return "";
}

void Sshd::readLog(int fd) {
  std::string partial;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    partial.append(buf, static_cast<size_t>(n));
    size_t nl;
    // One read may bring several lines or part of one: after "a\nb", "a" is stored and "b" waits
    // in partial for its newline.
    while ((nl = partial.find('\n')) != std::string::npos) {
      std::lock_guard lk(mu_);
      lines_.push_back(partial.substr(0, nl));
      partial.erase(0, nl + 1);
      cv_.notify_all();
    }
  }
  close(fd);
  std::lock_guard lk(mu_);
  ended_ = true;
  cv_.notify_all();
}

bool Sshd::waitLog(const std::string& text) {
  std::unique_lock lk(mu_);
  bool found = false;
  // Lines stay until the next start, so one logged before this call counts too, and waiting again
  // for the same text returns at once.
  cv_.wait(lk, [&] {
    found = std::any_of(lines_.begin(), lines_.end(),
                        [&](const std::string& l) { return l.find(text) != std::string::npos; });
    return found || ended_;
  });
  return found;
}

std::vector<std::string> Sshd::logLines() {
  std::lock_guard lk(mu_);
  return lines_;
}

Sshd::~Sshd() {
  stop();
  if (held_.fd >= 0) close(held_.fd);
}

void Sshd::stop() {
  if (pid_ > 0) {
    // Session processes (and what they run) go too, as when a machine shuts down.
    for (pid_t c : childrenOf(pid_)) {
      // Grandchildren go before their parent: once c is dead they get another parent, and
      // childrenOf(c) no longer finds them.
      for (pid_t g : childrenOf(c)) kill(g, SIGKILL);
      kill(c, SIGKILL);
    }
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // Joined after the kills, since readLog ends only when no process has the write end open. start
  // also needs reader_ joined, as assigning over a running thread ends the program.
  if (reader_.joinable()) reader_.join();
}

}  // namespace vantoric::testing
