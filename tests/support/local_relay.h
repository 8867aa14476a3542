// local_relay.h: the relay built with newRelay inside the test's process, listening on
// loopback, so that a test can replace its clock, sleep or sender and reach into its locks.
// Its log lines are kept and can be waited for.
#pragma once

#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/net.h"
#include "relay/server.h"
#include "relay/store/store.h"
#include "support/phone.h"
#include "support/temp_dir.h"

namespace vantoric::testing {

class LocalRelay {
 public:
  // Prepares a fresh state directory (home.json written first when homeJSON is not empty),
  // listens on 127.0.0.1:0 and builds the relay; run() starts it.
  static base::Result<std::unique_ptr<LocalRelay>> Make(const std::string& homeJSON = "");
  // Stops the relay and waits for it.
  ~LocalRelay();

  relay& r() { return *r_; }
  relayStore& st() { return st_; }
  // Runs the relay on a thread of its own until the destructor.
  void run();

  // A phone paired under name through a code opened in the store; its channel is connected.
  base::Result<std::unique_ptr<phone::Conn>> pairPhone(const std::string& name);

  // Waits (30 s at most, as a hang guard) for a log line equal to line.
  bool waitLog(const std::string& line);
  // Waits the same for a log line that begins with prefix.
  bool waitLogStarting(const std::string& prefix);
  // Waits the same until line has been logged n times.
  bool waitLogTimes(const std::string& line, int n);
  std::vector<std::string> logged();

 private:
  LocalRelay() = default;
  TempDir dir_;
  relayStore st_{dir_.path(), int(geteuid())};
  std::unique_ptr<base::Listener> l_;
  std::unique_ptr<relay> r_;
  std::jthread running_;
  std::mutex mu_;  // guards lines_
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Sends req and returns the first reply whose id is id, skipping state pushes and other
// replies (kept in others when given); an error text when the channel fails first.
std::string askFor(phone::Conn& c, int64_t id, const std::string& req,
                   std::vector<std::string>* others = nullptr);
// Reads until the reply with id arrives.
std::string replyFor(phone::Conn& c, int64_t id, std::vector<std::string>* others = nullptr);

}  // namespace vantoric::testing
