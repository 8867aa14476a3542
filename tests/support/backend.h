// backend.h: the backend stand-in (backend_standin.py on Debian's python3-websockets) run for
// a test. It serves the relay's link over ws or wss, bridges TCP clients to link connections
// and reports every event as a JSON line, which the test waits for instead of sleeping.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace vantoric::testing {

class Backend {
 public:
  struct Options {
    std::string cert, key;  // PEM files: serve wss; empty: ws
    std::string expectKey;  // hex of the relay's 65-byte key the hello must carry; empty: any
  };
  static base::Result<std::unique_ptr<Backend>> Start(Options o);
  // Ends the stand-in and waits for it.
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // "http://127.0.0.1:PORT" (https with a certificate), for --backend.
  std::string address() const;
  // Where a phone connects to reach the relay through the link.
  std::string phoneAddr() const;

  // One command line for the stand-in ("close", "send HEX", "text T", "first HEX").
  void command(const std::string& line);
  // The events so far, and a mark for later waits.
  std::vector<base::Json> events();
  size_t mark();
  // Waits for an event at index from or later for which match holds and returns its index;
  // -1 when the stand-in ends first or limit passes (a hang guard only).
  int waitEvent(const std::function<bool(const base::Json&)>& match, size_t from = 0,
                base::Duration limit = 30 * base::Second);
  // Waits for an event whose "ev" is ev.
  int waitEv(const std::string& ev, size_t from = 0, base::Duration limit = 30 * base::Second);
  // How many events at index from or later match.
  int count(const std::function<bool(const base::Json&)>& match, size_t from = 0);
  std::string dump();

 private:
  Backend() = default;
  void readLoop(int fd);

  bool tls_ = false;
  pid_t pid_ = -1;
  int in_ = -1;  // the stand-in's standard input
  int wsPort_ = 0, tcpPort_ = 0;
  std::jthread reader_;
  std::mutex mu_;  // guards events_, ended_
  std::condition_variable cv_;
  std::vector<base::Json> events_;
  std::vector<std::string> other_;  // lines that are not events (Python's complaints)
  bool ended_ = false;
};

// A test CA and a certificate for 127.0.0.1 it signed, made with the openssl command in dir.
struct TestCA {
  std::string caFile, certFile, keyFile;
};
base::Result<TestCA> makeTestCA(const std::string& dir);

// Hex of bytes, lower case.
std::string hexOf(std::string_view bytes);

}  // namespace vantoric::testing
