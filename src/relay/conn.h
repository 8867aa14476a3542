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

#include "base/error.h"
#include "base/json.h"
#include "channel/session.h"

namespace vantoric {

struct relay;

// One served phone connection. known, deviceID, name and watching are guarded by the relay's
// connMu; the rest is fixed once the handshake is done. Requests that run on a task of their
// own hold a shared_ptr to it, so it outlives the connection's loop.
//
// Frames to the phone are sealed one at a time in queue order, by the connection's writer, a
// task of its own, or by a replying thread that finds the queue empty and nobody writing.
// Replies queue in order and their senders wait for the write; a state push never waits, and
// replaces an older push that has not gone out yet.
struct srvConn : std::enable_shared_from_this<srvConn> {
  relay* r = nullptr;
  std::unique_ptr<channel::Session> sess;
  std::string remote;
  bool known = false;
  std::string deviceID, name;
  bool watching = false;
  bool unpairedPlace = false;  // counted in the relay's unpaired; guarded by connMu
  // Requests of this connection running on tasks of their own.
  std::atomic<int> running{0};

  // Queues v as a reply and waits until the writer has sent it within the relay's send limit.
  // Returns the write's error, or ErrClosed when the connection ended before it went out. A
  // failed write closes the connection.
  base::Error send(const base::OJson& v);
  // Queues an encoded state message without waiting. Returns false when the connection has
  // ended. Safe from any thread.
  bool push(std::string text);
  // Starts the writer on the relay's tasks; false (and the connection closed) when it could not.
  bool startWriter();
  // Ends the writer: what is still queued is dropped and waiting senders get ErrClosed.
  void stopWriter();

  // {"t":"ok","id":id, ...members} with the keys sorted; members must be an object or null.
  // The ordered form lets members hold fixed records, which keep their own order.
  base::Error ok(int64_t id, base::Json members = nullptr);
  base::Error ok(int64_t id, base::OJson members);
  // {"code":code,"id":id,"message":message,"t":"error"}.
  base::Error fail(int64_t id, const std::string& code, const std::string& message);
  // fail, for a request after which the connection ends: returns false (end it) whether or
  // not the error reached the phone.
  bool failAndClose(int64_t id, const std::string& code, const std::string& message);
  // Handles one request; false ends the connection.
  bool handle(const std::string& raw);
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
  // Whether this device is still in devices.json (true when the file cannot be read).
  bool listed();
  // "use" or "manage" for this device ("use" when unknown or unreadable).
  std::string role();
  // For requests that need manage: answers "not-allowed" when this device only uses the relay.
  // Returns whether it answered, and in keep whether the connection stays.
  bool refuseManage(const std::string& t, bool manage, int64_t id, const base::OJson& req,
                    bool* keep);

  // The request handlers, listed with their rights in the request table (requests.cpp).
  // Answered in server.cpp.
  bool ping(int64_t id, const base::OJson& req);
  bool watch(int64_t id, const base::OJson& req);
  bool infoReq(int64_t id, const base::OJson& req);
  // The home and its machines (requests_home.cpp): set-home replaces the home whole.
  bool getHome(int64_t id, const base::OJson& req);
  bool setHome(int64_t id, const base::OJson& req);
  bool check(int64_t id, const base::OJson& req);
  bool historyReq(int64_t id, const base::OJson& req);
  // kvm-mqtt: a JetKVM's MQTT login for its settings page.
  bool kvmMQTT(int64_t id, const base::OJson& req);
  // Run on tasks of their own (requests_machines.cpp): wake and scan.
  bool wake(int64_t id, const base::OJson& req);
  bool scan(int64_t id, const base::OJson& req);
  // Pairing, joining and device management (requests_pairing.cpp).
  bool pair(int64_t id, const base::OJson& req);
  bool pairAgain(int64_t id, const base::OJson& req);
  bool knownAgain(int64_t id, const base::OJson& req);
  bool join(int64_t id, const base::OJson& req);
  bool sshKey(int64_t id, const base::OJson& req);
  bool devices(int64_t id, const base::OJson& req);
  bool removeDevice(int64_t id, const base::OJson& req);
  bool admits(int64_t id, const base::OJson& req);
  bool addAdmit(int64_t id, const base::OJson& req);
  bool removeAdmit(int64_t id, const base::OJson& req);
  // picture, and power on a task of its own: the KVM requests (requests_kvm.cpp).
  bool picture(int64_t id, const base::OJson& req);
  bool power(int64_t id, const base::OJson& req);
  // watch-picture, and kvm-console on a task of its own: JetKVM pictures and the console.
  bool watchPicture(int64_t id, const base::OJson& req);
  bool kvmConsole(int64_t id, const base::OJson& req);

  base::Json pairedBody();
  bool failAccount(int64_t id, const base::Error& err);

 private:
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

  std::mutex outMu;  // guards out, outClosed and writing; never held across a write
  std::condition_variable_any outCv;
  std::deque<outFrame> out;
  bool outClosed = false;
  bool writing = false;  // a frame is being written, by the writer or a replying thread
};

// A request type's entry: its handler, whether it needs the manage right, and whether it runs
// on a task of its own while the connection reads on.
struct request {
  bool (srvConn::*fn)(int64_t, const base::OJson&);
  bool manage = false;
  bool task = false;
};
// Every request a known device may send, by type (requests.cpp).
const std::map<std::string, request>& requestTable();

}  // namespace vantoric
