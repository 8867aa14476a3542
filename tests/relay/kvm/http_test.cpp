// http_test.cpp: the KVM HTTP exchange against a raw HTTP peer on loopback that answers with bytes
// the test writes: the body limit, chunked bodies, broken and cut answers, interim answers, the
// header limit, and an answer that stops part way until the time limit or the stop token ends it.
#include "relay/kvm/http.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/net.h"
#include "base/stream.h"

namespace vantoric {
namespace {

// A raw HTTP peer: reads each request to its blank line, then answer runs with the connection,
// which is closed when answer returns. One connection at a time.
class rawPeer {
 public:
  using answerFunc = std::function<void(base::Stream&)>;
  explicit rawPeer(answerFunc answer) : answer_(std::move(answer)) {
    auto [l, err] = base::ListenTCP("127.0.0.1:0");
    EXPECT_FALSE(err) << err.Text();
    if (err) return;
    l_ = std::move(l);
    th_ = std::jthread([this] { serve(); });
  }
  ~rawPeer() {
    if (l_) l_->Close();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(l_ ? l_->Port() : 0); }

 private:
  void serve() {
    for (;;) {
      auto [c, err] = l_->Accept();
      if (err) return;
      c->SetReadDeadline(base::MonoNow() + 30 * base::Second);  // bounds a broken test only
      std::string req;
      uint8_t b[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        auto [n, rerr] = c->Read(b, sizeof b);
        if (rerr) break;
        req.append(reinterpret_cast<char*>(b), n);
      }
      answer_(*c);
    }
  }

  answerFunc answer_;
  std::unique_ptr<base::Listener> l_;
  std::jthread th_;  // last: joined before the rest goes
};

rawPeer::answerFunc sends(std::string bytes) {
  return [bytes = std::move(bytes)](base::Stream& c) { (void)c.Write(bytes); };
}

kvmOutcome exchange(const rawPeer& p, size_t limit, base::Duration timeout = 10 * base::Second,
                    std::stop_token stop = {}) {
  certRoots roots;
  kvmEndpoint ep;
  ep.origin = p.origin();
  ep.hostname = "127.0.0.1";
  ep.roots = &roots;
  ep.callTimeout = timeout;
  return httpExchange(ep, stop, "GET", "/api/info", {}, limit, nullptr);
}

const std::string ok = "HTTP/1.1 200 OK\r\n";

TEST(httpExchange, bodiesUpToTheLimitAndAnswersThatAreNotOne) {
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  struct {
    const char* name;
    std::string answer;
    size_t limit;
    bool noAnswer;
    long status = 0;
    std::string body = "";
    bool over = false;
  } cases[] = {
      {"exactly the limit", ok + "Content-Length: 10\r\n\r\n0123456789", 10, false, 200,
       "0123456789"},
      {"a byte over the limit", ok + "Content-Length: 10\r\n\r\n0123456789", 9, false, 200,
       "012345678", true},
      {"far over the limit, without a length", ok + "\r\n" + std::string(4 << 20, 'x'), 1000, false,
       200, std::string(1000, 'x'), true},
      {"no length: the body ends with the connection", ok + "\r\nabc", 10, false, 200, "abc"},
      {"an empty body", ok + "Content-Length: 0\r\n\r\n", 0, false, 200, ""},
      {"an error status is an answer",
       "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 4\r\n\r\nbusy", 10, false, 503, "busy"},
      {"chunked", chunked + "3\r\nabc\r\n4;x=1\r\ndefg\r\n0\r\n\r\n", 10, false, 200, "abcdefg"},
      {"chunked, over the limit", chunked + "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n", 5, false, 200,
       "abcde", true},
      {"chunked with a trailer", chunked + "2\r\nab\r\n0\r\nX-Sum: 1\r\n\r\n", 10, false, 200,
       "ab"},
      {"chunked, a size that is not hex", chunked + "zz\r\nabc\r\n0\r\n\r\n", 10, true},
      {"chunked, a size past 64 bits", chunked + "1ffffffffffffffff\r\nabc\r\n0\r\n\r\n", 10, true},
      {"chunked, cut before the last chunk", chunked + "3\r\nabc\r\n", 10, true},
      {"shorter than its length", ok + "Content-Length: 10\r\n\r\n01234", 10, true},
      {"cut after the status line", ok, 10, true},
      {"cut after a header line", ok + "Content-Length: 0\r\n", 10, true},
      {"cut inside a header line", ok + "Content-Le", 10, true},
      {"nothing at all", "", 10, true},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n", 10, true},
      {"a status that is not a number", "HTTP/1.1 abc OK\r\nContent-Length: 0\r\n\r\n", 10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rawPeer p(sends(c.answer));
    kvmOutcome o = exchange(p, c.limit);
    if (c.noAnswer) {
      ASSERT_TRUE(o.fail);
      EXPECT_TRUE(o.fail->noAnswer);
      EXPECT_EQ(codeText(o.fail->verdict), "");
      continue;
    }
    ASSERT_FALSE(o.fail) << o.fail->text;
    EXPECT_EQ(o.resp.status, c.status);
    EXPECT_EQ(o.resp.body, c.body);
    EXPECT_EQ(o.resp.over, c.over);
  }
}

TEST(httpExchange, headersOfTheFinalAnswerUpToTheirLimit) {
  // An interim answer's headers are not the answer's.
  {
    rawPeer p(sends("HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n" + ok +
                    "X-Final:  two words \r\nx-final: again\r\nContent-Length: 2\r\n\r\nok"));
    kvmOutcome o = exchange(p, 10);
    ASSERT_FALSE(o.fail) << o.fail->text;
    EXPECT_EQ(o.resp.status, 200);
    EXPECT_EQ(o.resp.body, "ok");
    EXPECT_EQ(o.resp.get("x-interim"), "");
    EXPECT_EQ(o.resp.get("x-FINAL"), "two words");
    EXPECT_EQ(o.resp.all("X-Final"), (std::vector<std::string>{"two words", "again"}));
  }
  // Past 64 KiB of header lines, the rest is dropped; the answer still counts.
  {
    std::string pad;
    for (int i = 0; i < 1000; i++)
      pad += "X-Pad-" + std::to_string(i) + ": " + std::string(100, 'p') + "\r\n";
    rawPeer p(sends(ok + "X-First: a\r\n" + pad + "X-Last: z\r\nContent-Length: 2\r\n\r\nok"));
    kvmOutcome o = exchange(p, 10);
    ASSERT_FALSE(o.fail) << o.fail->text;
    EXPECT_EQ(o.resp.body, "ok");
    EXPECT_EQ(o.resp.get("X-First"), "a");
    EXPECT_EQ(o.resp.get("X-Last"), "");
    size_t held = 0;
    for (const auto& [k, v] : o.resp.header) held += k.size() + v.size() + 4;
    EXPECT_LE(held, 65536u);
    EXPECT_GT(o.resp.header.size(), 500u);
  }
  // A single line longer than the HTTP library takes is no answer.
  {
    rawPeer p(
        sends(ok + "X-Huge: " + std::string(200 << 10, 'h') + "\r\nContent-Length: 0\r\n\r\n"));
    kvmOutcome o = exchange(p, 10);
    ASSERT_TRUE(o.fail);
    EXPECT_TRUE(o.fail->noAnswer);
  }
}

// A peer that sends part of its answer and then nothing, until the client hangs up or, in a
// broken test, half a minute passes.
struct stalledPeer {
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false;  // the partial answer is out
  bool done = false;     // the peer stopped waiting
  bool hungUp = false;   // because the client closed (not the peer's own limit)
  rawPeer p{[this](base::Stream& c) {
    (void)c.Write(ok + "Content-Length: 100\r\n\r\npart");
    {
      std::lock_guard lk(mu);
      waiting = true;
    }
    cv.notify_all();
    uint8_t b[64];
    base::Error err;
    while (!(err = c.Read(b, sizeof b).err)) {
    }
    {
      std::lock_guard lk(mu);
      done = true;
      // A client that closes before it has read all that came resets the connection instead
      // of ending it: either way it hung up.
      hungUp = !err.Is(base::ErrTimeout);
    }
    cv.notify_all();
  }};

  // True when the client, not the peer's own limit, ended the wait.
  bool clientHungUp() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return done; }) && hungUp;
  }
};

TEST(httpExchange, anAnswerThatStopsEndsAtTheTimeLimitOrTheStop) {
  {
    stalledPeer s;
    kvmOutcome o = exchange(s.p, 1000, 300 * base::Millisecond);
    ASSERT_TRUE(o.fail);
    EXPECT_TRUE(o.fail->noAnswer);
    EXPECT_TRUE(s.clientHungUp());
  }
  {
    stalledPeer s;
    std::stop_source stop;
    std::jthread stopper([&] {
      std::unique_lock lk(s.mu);
      if (s.cv.wait_for(lk, std::chrono::seconds(10), [&] { return s.waiting; })) {
        lk.unlock();
        stop.request_stop();
      }
    });
    // The time limit is longer than the peer's own, so only the stop can end it in time.
    kvmOutcome o = exchange(s.p, 1000, 60 * base::Second, stop.get_token());
    ASSERT_TRUE(o.fail);
    EXPECT_TRUE(o.fail->noAnswer);
    EXPECT_TRUE(stop.stop_requested());
    EXPECT_TRUE(s.clientHungUp());
  }
}

}  // namespace
}  // namespace vantoric
