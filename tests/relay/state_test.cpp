// state_test.cpp: the JSON of the state message: each machine's members and its KVM's in their
// fixed order, empty ones left out, whatever the watcher and the KVM reader hold.
#include "relay/state.h"

#include <gtest/gtest.h>

namespace vantoric {
namespace {

TEST(kvmStateJSON, keysInOrderEmptyOnesLeftOut) {
  kvmState s;
  s.kind = "pikvm";
  s.status = errc::reading;
  EXPECT_EQ(base::JSONCompact(toJSON(s)), R"({"kind":"pikvm","status":"reading"})");
  s.fingerprint = "ab";
  s.error = "e";
  s.readAt = 5;
  s.atx = kvmATX{false, std::nullopt, std::nullopt};
  s.pictureAt = 6;
  s.signal = false;
  s.dc = kvmDC{true, 12, 0.5, 6.25};
  s.mqtt = "connected";
  s.picture = errc::ok;
  s.until = 7;
  EXPECT_EQ(base::JSONCompact(toJSON(s)),
            R"({"kind":"pikvm","status":"reading","fingerprint":"ab","error":"e","read_at":5,)"
            R"("atx":{"enabled":false},"picture_at":6,"signal":false,)"
            R"("dc":{"on":true,"volts":12,"amps":0.5,"watts":6.25},"mqtt":"connected",)"
            R"("picture":"ok","until":7})");
}

// The KVM's state comes from the reader, not the watcher's row: it goes after the sessions and
// before the phone keys, which show only for a machine that takes them.
TEST(machineStateJSON, keysInOrderKVMMergedPhoneKeysOnlyWhenTaken) {
  machineState m;
  m.id = "m1";
  m.since = 9;
  EXPECT_EQ(base::JSONCompact(toJSON(m)), R"({"id":"m1","reachable":false,"since":9})");
  m.reachable = true;
  m.ssh = errc::ok;
  m.error = "e";
  m.cpuPercent = 12.5;
  m.memUsedBytes = 1;
  m.memTotalBytes = 2;
  m.netRxBytesPerSec = 3;
  m.netTxBytesPerSec = 4;
  m.claude = base::OJson::array({base::OJson{{"session_id", "s"}, {"state", "idle"}}});
  m.phoneKeys = errc::ok;
  m.phoneKeysAt = 7;
  m.phoneKeysError = "x";
  const std::string reading =
      R"({"id":"m1","reachable":true,"since":9,"ssh":"ok","error":"e","cpu_percent":12.5,)"
      R"("mem_used_bytes":1,"mem_total_bytes":2,"net_rx_bytes_per_sec":3,)"
      R"("net_tx_bytes_per_sec":4,"claude":[{"session_id":"s","state":"idle"}])";
  EXPECT_EQ(base::JSONCompact(toJSON(m)), reading + "}");
  kvmState k;
  k.kind = "jetkvm";
  k.status = errc::ok;
  m.takesPhoneKeys = true;
  struct {
    std::string name;
    std::optional<kvmState> kvm;
    std::optional<errc> phone;
    std::string want;
  } cases[] = {
      {"no kvm", std::nullopt, errc::ok,
       reading + R"(,"phone_keys":"ok","phone_keys_at":7,"phone_keys_error":"x"})"},
      {"kvm", k, errc::ok,
       reading + R"(,"kvm":{"kind":"jetkvm","status":"ok"},"phone_keys":"ok",)"
                 R"("phone_keys_at":7,"phone_keys_error":"x"})"},
      {"nothing shown", k, std::nullopt, reading + R"(,"kvm":{"kind":"jetkvm","status":"ok"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m.phoneKeys = c.phone;
    EXPECT_EQ(base::JSONCompact(toJSON(m, c.kvm)), c.want);
  }
}

}  // namespace
}  // namespace vantoric
