// hop_backend.h: the backend's hop alone, in C++, for the link benchmarks. It takes one link
// over plain ws, sends the challenge, takes the hello as it comes (nothing here is checked: the
// tests' stand-in checks the link) and bridges each TCP client to a link connection, as the
// tests' Python stand-in does, with no reports on the way. What it adds to a round-trip is two
// thread wake-ups and four socket calls, about what a real backend's hop costs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace vantoric::bench {

class hopBackend {
 public:
  static base::Result<std::unique_ptr<hopBackend>> Start();
  ~hopBackend();
  hopBackend(const hopBackend&) = delete;
  hopBackend& operator=(const hopBackend&) = delete;

  // "http://127.0.0.1:PORT", for --backend.
  std::string address() const;
  // Where a phone connects to reach the relay through the link.
  std::string phoneAddr() const;
  // Waits for the relay's hello; false when limit passes first.
  bool waitLinked(base::Duration limit);

 private:
  hopBackend() = default;
  void serveLink();
  void acceptPhones();
  void carryPhone(uint32_t id, int fd);
  bool sendMsg(uint8_t opcode, const std::string& payload);

  int wsListen_ = -1, tcpListen_ = -1;
  int wsPort_ = 0, tcpPort_ = 0;
  std::mutex mu_;  // guards ws_, linked_, stopping_, phones_ and threads_
  std::condition_variable cv_;
  // Keeps frames whole: the only lock held across a write, and nothing else is taken under it.
  std::mutex writeMu_;
  int ws_ = -1;
  bool linked_ = false;
  bool stopping_ = false;
  std::map<uint32_t, int> phones_;
  std::vector<std::thread> threads_;
};

}  // namespace vantoric::bench
