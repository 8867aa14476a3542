// sshd.h: a real OpenSSH server for tests: its own host keys and config on a free loopback port,
// a dedicated local user to sign in as, and everything stopped by pid and removed afterwards.
// Needs root (CI runs tests as root); callers skip when ready() is false.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantoric::testing {

// A local user with /bin/sh and an unlocked password field, removed again with its processes.
class TestUser {
 public:
  // home is created (and given to the user); its parent must be searchable by everyone.
  TestUser(const std::string& name, const std::string& home);
  ~TestUser();
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  // Empty when the user exists; otherwise why not.
  const std::string& error() const { return err_; }
  const std::string& name() const { return name_; }
  const std::string& home() const { return home_; }
  uid_t uid() const { return uid_; }
  // Replaces ~/.ssh/authorized_keys with these lines.
  void authorize(const std::vector<std::string>& lines) const;
  // Writes a file under home, owned by the user, making directories on the way.
  void writeFile(const std::string& rel, const std::string& data) const;
  // Kills every process of the user, by pid.
  void killProcesses() const;

 private:
  // Makes path the user's; a failure ends the test run.
  void giveToUser(const std::string& path) const;

  std::string name_, home_, err_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool made_ = false;
};

// Makes host keys (ssh-keygen) of the given types ("ed25519", "ecdsa", "rsa") in dir; returns
// an error text or "".
std::string makeHostKeys(const std::string& dir, const std::vector<std::string>& types);

// A TCP port on 127.0.0.1 kept from everyone else while fd stays open: the socket is bound,
// never listening, with SO_REUSEADDR, so only a server that sets SO_REUSEADDR too (as sshd
// does) can listen there.
struct HeldPort {
  int fd = -1;
  int port = 0;
};
HeldPort holdPort();

class Sshd {
 public:
  Sshd() = default;
  ~Sshd();
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  // Starts /usr/sbin/sshd on 127.0.0.1:port (0: a port this object holds until it is gone, so
  // that a later server may take it again) with the host keys found in
  // keyDir, letting only user in, plus extra config lines (SetEnv PATH=... and the like). Its
  // config goes to dir. Returns once it listens; an error text or "".
  std::string start(const std::string& dir, const std::string& keyDir, const TestUser& user,
                    const std::vector<std::string>& extra = {}, int port = 0);
  // Stops the server and its session processes, by pid, and waits for the server.
  void stop();

  int port() const { return port_; }
  // The public host-key lines, as a home pins them.
  const std::vector<std::string>& hostKeys() const { return pubs_; }
  // Waits until the server's log has a line containing text (or the server ended).
  bool waitLog(const std::string& text);
  std::vector<std::string> logLines();

 private:
  void readLog(int fd);

  pid_t pid_ = -1;
  int port_ = 0;
  HeldPort held_;
  std::vector<std::string> pubs_;
  std::mutex mu_;  // guards lines_, ended_
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::thread reader_;
};

// Whether the OpenSSH client, with only the private key at keyPath, opens a session as user on
// 127.0.0.1:port and runs a command there.
bool signsIn(const std::string& keyPath, const std::string& user, int port);

}  // namespace vantoric::testing
