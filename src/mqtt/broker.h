// broker.h: the relay's own small MQTT broker for the JetKVMs. A JetKVM signs in with the
// login the relay made for its machine, names its topic prefix through its will topic,
// subscribes to the command topics and reports its state; the broker keeps the last report,
// tells the relay about changes and publishes power commands with QoS 1. Nothing a client
// publishes is passed on, nothing is retained and no will is ever published.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "base/net.h"
#include "base/task.h"
#include "base/time.h"
#include "mqtt/kvm_types.h"
#include "mqtt/codec.h"

namespace vantoric {

// One JetKVM's MQTT login, as kept in mqtt.json.
struct mqttLogin {
  std::string user;
  std::string password;
  bool operator==(const mqttLogin&) const = default;
};

// Wrong logins from one address.
struct mqttFail {
  int n = 0;
  base::MonoTime last{};
};

struct mqttATX {
  bool power = false;
  bool hdd = false;
  base::MonoTime at{};
};

// What a JetKVM last reported; outlives its connections.
struct mqttLast {
  std::optional<bool> online;
  std::optional<int64_t> sessions;  // none until the current connection reports a count
  uint64_t sessionsSeq = 0;         // raised with every accepted session report
  std::optional<mqttATX> atx;
  std::optional<kvmDC> dc;
};

// The command topics, in the order the relay names them; a JetKVM subscribed to all four
// under its prefix is fully subscribed. They are the only filters the broker grants.
extern const char* const mqttCommandTopics[4];

// Errors of command.
extern const base::Error errJetKVMNotConnected;   // "the JetKVM is not connected"
extern const base::Error errJetKVMNoAcknowledge;  // "the JetKVM did not acknowledge the command"

struct mqttConn;

// The broker. Set the fields before serve; after that the methods are safe from any thread.
// mu is the innermost lock of the KVM subsystem: callers may hold their own locks while
// calling status, atx, sessions and the login getters, and the broker calls no callback (its
// clock included) and no log while holding mu. A method whose name ends in Locked is called
// with mu held.
struct mqttBroker {
  mqttBroker();

  base::LogFunc logf;
  // The monotonic clock for deadlines, the lock-out and the LEDs' freshness.
  std::function<base::MonoTime()> mono = base::MonoNow;
  // A JetKVM sends CONNECT as soon as it is connected; a silent client must not hold a slot.
  base::Duration connectWait = 3 * base::Second;
  int maxConns = 16;
  // Connections that have not signed in yet: at most maxUnsigned in all and maxUnsignedPerAddr
  // from one address. A new connection past maxUnsigned or maxConns closes the oldest one not
  // signed in, so silent clients cannot keep a JetKVM out; one past maxUnsignedPerAddr is
  // refused.
  int maxUnsigned = 8;
  int maxUnsignedPerAddr = 4;
  int failsMax = 5;
  base::Duration lockFor = 15 * base::Minute;
  base::Duration pubackWait = 5 * base::Second;
  base::Duration fresh = 45 * base::Second;
  base::Duration keepUnit = base::Second;
  // Called on a connection's task when the machine's status word or its fresh LEDs change.
  std::function<void(const std::string& id)> changed = [](const std::string&) {};
  // Called for every accepted DC report.
  std::function<void(const std::string& id, bool on, double volts, double amps, double watts)>
      onDC = [](const std::string&, bool, double, double, double) {};
  // Called for every accepted session count.
  std::function<void(const std::string& id)> onSessions = [](const std::string&) {};

  // Hands the broker its listener; serve uses and closes it.
  void attach(std::shared_ptr<base::Listener> l);
  // The listener's port, or 0 when none is attached.
  int listening();
  // Accepts and serves connections until stop or until the listener closes; then closes every
  // connection and returns once their tasks have ended.
  void serve(std::stop_token stop);

  // Replaces the logins. Reports of machines without a login are forgotten; connections whose
  // login went away or now has another user name are closed.
  void setLogins(const std::map<std::string, mqttLogin>& logins);
  // A copy of the logins; empty when there are none.
  std::map<std::string, mqttLogin> loginsCopy();
  // The login of machine id, if any.
  std::optional<mqttLogin> loginOf(const std::string& id);

  // "off" (no listener), "connected" (fully subscribed) or "not-connected".
  std::string status(const std::string& id);
  struct atxReading {
    bool power = false, hdd = false, ok = false;
  };
  // The last reported LEDs when they are at most fresh old; ok false otherwise.
  atxReading atx(const std::string& id);
  struct sessionsReading {
    int64_t count = 0;
    uint64_t seq = 0;  // given also when ok is false; 0 when nothing is known
    bool ok = false;   // the current connection has reported a count
  };
  sessionsReading sessions(const std::string& id);

  // Publishes payload on the machine's prefix + "/" + topic with QoS 1 and waits up to
  // pubackWait for the PUBACK. Errors: errJetKVMNotConnected, errJetKVMNoAcknowledge.
  base::Error command(const std::string& id, const std::string& topic, const std::string& payload);

 private:
  friend struct mqttConn;
  void acceptLoop(std::stop_token stop, base::Listener& listener, base::TaskGroup& tasks);
  void handle(const std::shared_ptr<mqttConn>& c);
  bool connect(const std::shared_ptr<mqttConn>& c);
  bool packet(const std::shared_ptr<mqttConn>& c, uint8_t type, uint8_t flags,
              std::span<const uint8_t> body);
  void published(const std::shared_ptr<mqttConn>& c, const mqttPublish& p);
  void teardown(const std::shared_ptr<mqttConn>& c);
  // Takes c off its address's count of connections that have not signed in, once.
  void signedLocked(mqttConn& c);
  // Counts a wrong login from addr; whether addr is now locked out.
  bool failed(const std::string& addr);
  // Whether addr is locked out after too many wrong logins.
  bool lockedOut(const std::string& addr);
  void forgive(const std::string& addr);
  std::string auth(const std::string& user, const std::string& password);
  // Writes a line that anyone who can reach the port may cause, at most one per kind per
  // period (with the count held back). Called without mu.
  template <class... A>
  void strangerLog(const std::string& kind, std::string_view format, const A&... args) {
    limiter.Log(logf, kind, base::Sprintf(format, args...));
  }
  // Whether c is the machine's current connection and subscribed to every command topic.
  bool fullySubscribedLocked(const std::shared_ptr<mqttConn>& c);
  // The LEDs of id as seen at t (a reading of mono taken before mu).
  atxReading atxLocked(const std::string& id, base::MonoTime t);

  // Innermost lock of the KVM subsystem: guards the fields below and, inside each mqttConn,
  // subs, pending and nextPID.
  std::mutex mu;
  std::shared_ptr<base::Listener> l;
  int port = 0;
  std::map<std::string, mqttLogin> logins;
  std::map<std::string, std::shared_ptr<mqttConn>> conns;  // machine id -> current connection
  std::set<std::shared_ptr<mqttConn>> all;
  std::map<std::string, int> unsignedBy;  // remote address -> connections in all not signed in
  std::map<std::string, mqttFail> fails;  // remote address -> wrong logins
  std::map<std::string, mqttLast> last;
  uint64_t accepted = 0;  // connections admitted so far; numbers each one's seq

  base::LogLimiter limiter;  // on the broker's mono clock
};

// The address without its port; the whole text when it has no port.
std::string ipOf(const std::string& addr);

}  // namespace vantoric
