// relay_process.h: the built program running as `vantoric relay` for end-to-end tests and the
// benchmark. Its standard error is read line by line on a thread, so a test waits for the log
// line it expects instead of sleeping.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace vantoric::testing {

// The program the build made (empty when this build does not know it).
std::string programPath();

class RelayProcess {
 public:
  struct Options {
    std::string bin = programPath();
    std::string state;               // --state
    std::string every = "200ms";     // --every
    std::vector<std::string> extra;  // more flags, after the usual ones
    // When set, --backend with it instead of --no-backend.
    std::string backend{};
    // More environment variables ("NAME=value") besides the test's own.
    std::vector<std::string> env{};
    // A safety net for a relay that never logs its start line, not a timing check.
    base::Duration startLimit = 30 * base::Second;
    // Put before bin: a program that runs bin (Wine for the Windows build).
    std::vector<std::string> launcher{};
    // When set, bin runs with exactly these words instead of the relay's (a subcommand).
    std::vector<std::string> words{};
  };

  // Runs `bin relay --state DIR --listen 127.0.0.1:0 --no-backend --mqtt off --no-find
  // --every E` (--backend B for --no-backend when given) and waits for the start line, which gives the port. Fails when the program ends
  // or stays silent first; the error then holds what it logged.
  static base::Result<std::unique_ptr<RelayProcess>> Start(Options o);
  // The same program and flags, without waiting for anything: for a relay that may refuse to
  // start.
  static base::Result<std::unique_ptr<RelayProcess>> Launch(Options o);
  // Stops the relay if it still runs.
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  // "127.0.0.1:PORT".
  std::string addr() const;

  // Sends SIGTERM, waits for the exit and the end of its standard error. Returns the exit code
  // (-1 when a signal ended it). Later calls return the same code.
  int Stop();
  // What a Stop or Wait gives for a relay that had not ended within its limit.
  static constexpr int stillRunning = -2;
  // Stop, but when the relay has not ended within limit it is killed and stillRunning is
  // returned (so a relay that ignores SIGTERM fails a test instead of hanging it).
  int Stop(base::Duration limit);
  // Waits up to limit for the relay to end on its own; its exit code as Stop gives it, or
  // stillRunning with the relay left running.
  int Wait(base::Duration limit);

  // Log lines so far, each without the "relay: " prefix (other lines as written).
  std::vector<std::string> lines();
  // Waits for a line at index from or later for which match holds, and returns its index;
  // -1 when standard error ends first or limit passes (a hang guard only).
  int waitLine(const std::function<bool(const std::string&)>& match, size_t from = 0,
               base::Duration limit = 30 * base::Second);
  // Waits for a line holding text.
  int waitFor(std::string_view text, size_t from = 0, base::Duration limit = 30 * base::Second);
  // Whether any line at index from or later holds text.
  bool has(std::string_view text, size_t from = 0);
  // Number of lines logged so far; a mark for later waits.
  size_t mark();
  // Every line joined, for failure messages.
  std::string dump();

 private:
  RelayProcess() = default;
  void readLoop(int fd);
  // Reaps the ended relay and the end of its standard error.
  int reap();

  pid_t pid_ = -1;
  int port_ = 0;
  int exitCode_ = -1;
  bool reaped_ = false;
  std::jthread reader_;

  std::mutex mu_;  // guards lines_ and ended_
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
};

}  // namespace vantoric::testing
