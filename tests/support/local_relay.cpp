// local_relay.cpp: the relay built with newRelay inside the test's process, listening on loopback,
// so that a test can replace its clock, sleep or sender and reach into its locks.
#include "support/local_relay.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "channel/code.h"

namespace vantoric::testing {

namespace {
// Guards against a hang only; nothing here measures speed.
constexpr auto hangGuard = std::chrono::seconds(30);
}  // namespace

// Each step that can fail returns a null pointer with its error, and the half-built object is then
// destroyed; run() has not been called by then, so the destructor has no thread to stop. The
// listener is opened before newRelay because the relay is given the port the system picked.
base::Result<std::unique_ptr<LocalRelay>> LocalRelay::Make(const std::string& homeJSON) {
  std::unique_ptr<LocalRelay> lr(new LocalRelay);
  if (!homeJSON.empty()) writeFile(lr->dir_.file("home.json"), homeJSON);
  auto [keys, perr] = lr->st_.prepare();
  if (perr) return {nullptr, perr};
  auto [l, lerr] = base::ListenTCP("127.0.0.1:0");
  if (lerr) return {nullptr, lerr};
  lr->l_ = std::move(l);
  // The log function keeps a plain pointer, which stays valid when lr is moved to the caller,
  // since only ownership moves and the object keeps its place on the heap.
  LocalRelay* raw = lr.get();
  base::LogFunc logf([raw](const std::string& line) {
    std::lock_guard lk(raw->mu_);
    raw->lines_.push_back(line);
    // Waiters may be looking for different lines, so all are woken and each checks its own
    // condition.
    raw->cv_.notify_all();
  });
  auto [r, rerr] = newRelay(lr->st_, keys.id, keys.signer, keys.sshLine, keys.host, lr->l_->Port(),
                            10 * base::Second, logf);
  if (rerr) return {nullptr, rerr};
  lr->r_ = std::move(r);
  return {std::move(lr), {}};
}

LocalRelay::~LocalRelay() {
  // The join must happen here. Members are destroyed in reverse order, so lines_, cv_ and mu_
  // would go before running_, and a relay still logging would use them. Without a run() call there
  // is nothing to join.
  if (running_.joinable()) {
    running_.request_stop();
    running_.join();
  }
}

void LocalRelay::run() {
  running_ = std::jthread([this](std::stop_token stop) { r_->run(stop, *l_); });
}

base::Result<std::unique_ptr<phone::Conn>> LocalRelay::pairPhone(const std::string& name) {
  auto [code, cerr] = channel::NewCode();
  if (cerr) return {nullptr, cerr};
  int64_t expires = base::Unix(std::chrono::system_clock::now()) + 600;
  if (base::Error err = st_.openPairing(code, expires, 0)) return {nullptr, err};
  auto [s, derr] = base::DialTCP(l_->Addr(), 10 * base::Second);
  if (derr) return {nullptr, derr};
  auto [c, herr] = phone::Connect(std::shared_ptr<base::Stream>(std::move(s)), phone::Key::New());
  if (herr) return {nullptr, herr};
  // The proof covers TH2 of this channel, so the request can only be built once Connect has
  // returned.
  base::OJson req{
      {"t", "pair"}, {"id", 1}, {"name", name}, {"proof", phone::CodeProof(code, c->TH2())}};
  std::string rep = askFor(*c, 1, base::JSONCompact(req));
  // askFor's own error texts lack this field too, so a failed channel also ends up here. The
  // search relies on compact JSON, with no space after the colon.
  if (rep.find(R"("t":"ok")") == std::string::npos)
    return {nullptr, base::Errorf("pairing failed: %s", rep)};
  return {std::move(c), {}};
}

bool LocalRelay::waitLog(const std::string& line) {
  std::unique_lock lk(mu_);
  // The condition is checked before the first wait, so a line logged before the call counts as
  // well.
  return cv_.wait_for(
      lk, hangGuard, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
}

bool LocalRelay::waitLogStarting(const std::string& prefix) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, hangGuard, [&] {
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  });
}

bool LocalRelay::waitLogTimes(const std::string& line, int n) {
  std::unique_lock lk(mu_);
  // Counts from Make onwards, and more than n is also enough.
  return cv_.wait_for(lk, hangGuard,
                      [&] { return std::count(lines_.begin(), lines_.end(), line) >= n; });
}

std::vector<std::string> LocalRelay::logged() {
  std::lock_guard lk(mu_);
  return lines_;
}

std::string replyFor(phone::Conn& c, int64_t id, std::vector<std::string>* others) {
  for (;;) {
    // Set anew for each message, so it bounds one silence and not the whole wait.
    c.Stream().SetReadDeadline(base::MonoNow() + hangGuard);
    auto [text, err] = c.Recv();
    if (err) return "recv failed: " + err.Text();
    auto [v, perr] = base::ParseJSON(text);
    if (!perr && v.is_object() && v.contains("id") && v["id"].is_number_integer() &&
        v["id"].get<int64_t>() == id)
      return text;
    // State pushes are dropped even when others is given.
    if (others && !(v.is_object() && v.value("t", "") == "state")) others->push_back(text);
  }
}

std::string askFor(phone::Conn& c, int64_t id, const std::string& req,
                   std::vector<std::string>* others) {
  if (base::Error err = c.Send(req)) return "send failed: " + err.Text();
  return replyFor(c, id, others);
}

}  // namespace vantoric::testing
