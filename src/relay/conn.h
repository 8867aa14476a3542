// conn.h: one served phone connection: its writer queue, its replies, and the request table
// its requests are dispatched through.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "channel/session.h"
#include "relay/codes/codes.h"

namespace vantoric {

class relay;

// What a handled request leaves to its connection: to read the next request, or to end. A
// reply that could not be written ends it too.
enum class after { keep, close };

// One served phone connection. known, deviceID, name and watching belong to the relay, which
// guards them with its connMu; the rest is fixed once the handshake is done. Requests that run
// on a task of their own hold a shared_ptr to it, so it outlives the connection's loop.
//
// Frames to the phone are sealed one at a time in queue order, by a replying thread that finds
// the queue empty and nobody writing, or by the connection's writer: a task started when a
// frame has to wait, which ends once the queue is empty, so an idle connection has no thread
// for it.
// Replies queue in order and their senders wait for the write; a state push never waits, and
// replaces an older push that has not gone out yet.
struct srvConn : std::enable_shared_from_this<srvConn> {
  relay* r = nullptr;
  std::unique_ptr<channel::Session> sess;
  std::string remote;
  // Requests of this connection running on tasks of their own.
  std::atomic<int> running{0};

  // Queues v as a reply and waits until the writer has sent it within the relay's send limit.
  // Returns the write's error, or ErrClosed when the connection ended before it went out. A
  // failed write closes the connection.
  base::Error send(const base::OJson& v);
  // The same for a map-built value, which keeps its keys sorted.
  base::Error send(const base::Json& v);
  // Queues an encoded state message without waiting. Returns false when the connection has
  // ended. Safe from any thread. Sets start when the message needs a writer: the caller then
  // calls startWriter once it holds no lock.
  bool push(std::string text, bool* start);
  // Starts the writer on the relay's tasks; false (and the connection closed) when it could not.
  bool startWriter();
  // Ends the queue: what is still queued is dropped, waiting senders get ErrClosed and the
  // writer, if one runs, ends.
  void stopWriter();

  // {"t":"ok","id":id, ...members} with the keys sorted; members must be an object or null.
  // The ordered form lets members hold fixed records, which keep their own order.
  base::Error ok(int64_t id, base::Json members = nullptr);
  base::Error ok(int64_t id, base::OJson members);
  // The replies as a handler gives them: keep when the reply went out, else close.
  after answer(int64_t id, base::Json members = nullptr);
  after answer(int64_t id, base::OJson members);
  after refuse(int64_t id, errc code, const std::string& message);
  after refuse(int64_t id, const refusal& no) { return refuse(id, no.code, no.message); }
  // refuse, for a request after which the connection ends whether or not the error went out.
  after refuseAndClose(int64_t id, errc code, const std::string& message);
  after refuseAndClose(int64_t id, const refusal& no) {
    return refuseAndClose(id, no.code, no.message);
  }
  // keep when err (a send's result) is none.
  static after sent(const base::Error& err) { return err ? after::close : after::keep; }
  // Handles one request and says whether the connection goes on.
  after handle(const std::string& raw);
  // Also gives back the connection's unpaired place.
  void becomeDevice(const std::string& id, const std::string& deviceName);
  // Takes one of the relay's places for unpaired connections; false when all are taken.
  bool holdUnpaired();
  // Gives the unpaired place back, if the connection holds one.
  void leaveUnpaired();
  // "device <id>" or "connection from <address>". Takes connMu.
  std::string label();
  bool isKnown();
  std::string currentDeviceID();
  // For requests that need manage: answers "not-allowed" when this device only uses the relay.
  // Returns whether it answered, and in next what the connection does then.
  bool refuseManage(const std::string& t, bool manage, int64_t id, const base::OJson& req,
                    after* next);

  // The request handlers, listed with their rights in the request table (requests.cpp). Each
  // decodes its request, calls one operation of the relay and answers.
  after ping(int64_t id, const base::OJson& req);
  after watch(int64_t id, const base::OJson& req);
  after infoReq(int64_t id, const base::OJson& req);
  // The home and its machines (requests_home.cpp): set-home replaces the home whole.
  after getHome(int64_t id, const base::OJson& req);
  after setHome(int64_t id, const base::OJson& req);
  after check(int64_t id, const base::OJson& req);
  after historyReq(int64_t id, const base::OJson& req);
  // kvm-mqtt: a JetKVM's MQTT login for its settings page.
  after kvmMQTT(int64_t id, const base::OJson& req);
  // Run on tasks of their own (requests_machines.cpp): wake and scan.
  after wake(int64_t id, const base::OJson& req);
  after scan(int64_t id, const base::OJson& req);
  // Pairing, joining and device management (requests_pairing.cpp).
  after pair(int64_t id, const base::OJson& req);
  // pair from a known device: with a proof it pairs again, else it sets the account.
  after pairAgain(int64_t id, const base::OJson& req);
  after knownAgain(int64_t id, const base::OJson& req);
  after join(int64_t id, const base::OJson& req);
  after sshKey(int64_t id, const base::OJson& req);
  after devices(int64_t id, const base::OJson& req);
  after removeDevice(int64_t id, const base::OJson& req);
  after admits(int64_t id, const base::OJson& req);
  after addAdmit(int64_t id, const base::OJson& req);
  after removeAdmit(int64_t id, const base::OJson& req);
  // picture, and power on a task of its own: the KVM requests (requests_kvm.cpp).
  after picture(int64_t id, const base::OJson& req);
  after power(int64_t id, const base::OJson& req);
  // watch-picture, and kvm-console on a task of its own: JetKVM pictures and the console.
  after watchPicture(int64_t id, const base::OJson& req);
  after kvmConsole(int64_t id, const base::OJson& req);

 private:
  friend class relay;
  // {"code":code,"id":id,"message":message,"t":"error"}.
  base::Error fail(int64_t id, errc code, const std::string& message);
  // send, for the encoded value.
  base::Error sendText(std::string text);

  bool known = false;
  std::string deviceID, name;
  bool watching = false;
  bool unpairedPlace = false;  // counted in the relay's unpaired

  struct sendWait;  // a reply's outcome, which its sender waits for
  struct outFrame {
    std::string text;
    std::shared_ptr<sendWait> wait;  // null for a push
  };
  void writeLoop(std::stop_token stop);
  // Seals and sends one frame within the send limit; a failed write closes the session.
  base::Error writeFrame(const std::string& text);
  // Ends the queue: nothing more is written, waiting senders get ErrClosed.
  void endOutLocked();

  std::mutex outMu;  // guards out, outClosed, writing and writerUp; never held across a write
  std::condition_variable_any outCv;
  std::deque<outFrame> out;
  bool outClosed = false;
  bool writing = false;   // a frame is being written, by the writer or a replying thread
  bool writerUp = false;  // a writer task runs, or is being started
};

// A request type's entry: its handler, whether it needs the manage right, and whether it runs
// on a task of its own while the connection reads on.
struct request {
  after (srvConn::*fn)(int64_t, const base::OJson&);
  bool manage = false;
  bool task = false;
};
// Every request a known device may send, by type (requests.cpp).
const std::map<std::string, request>& requestTable();

}  // namespace vantoric
