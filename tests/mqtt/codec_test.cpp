// codec_test.cpp: tests of mqtt/codec.h.
#include "mqtt/codec.h"

#include <gtest/gtest.h>

#include <vector>

namespace vantoric {
namespace {

// Exercises the MQTT codec in both directions. Small helpers assemble packet bodies as strings,
// and this one turns them into the byte vector the parsers take. Parser tests compare the returned
// fields and error with a table, while encoder tests compare whole packets with literal bytes. One
// test joins the two by parsing what an encoder produced, and the last covers the choice of packet
// IDs.
std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// A 2-byte length and the text, as MQTT strings travel.
std::string str(std::string_view s) {
  // High byte first: "client" becomes 00 06 and six letters. The braces pick the character-list
  // constructor, so a zero high byte is stored as data. Only 16 bits of the length are kept, so
  // texts must stay under 65536 bytes.
  std::string out{static_cast<char>(s.size() >> 8), static_cast<char>(s.size() & 0xFF)};
  return out + std::string(s);
}
std::string u16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

// Each length byte carries seven bits, lowest group first, and its top bit says another follows.
// So 80 80 04 is 4 * 16384 = 65536, and 81 80 04 is one more. Inputs holding a zero byte are built
// with an explicit size, since a plain literal would stop there.
TEST(parseFixedHeader, lengthsLimitsAndNeedMore) {
  struct {
    std::string in;
    size_t size;  // 0: need more
    uint32_t length;
    std::string err;
  } cases[] = {
      {"", 0, 0, ""},
      {"\x30", 0, 0, ""},
      {"\x30\x80", 0, 0, ""},
      {std::string("\x30\x00", 2), 2, 0, ""},
      {"\x30\x7f", 2, 127, ""},
      {std::string("\x30\x80\x01", 3), 3, 128, ""},
      {"\x30\x80\x80\x04", 4, 65536, ""},  // exactly 64 KiB is allowed
      {"\x30\x81\x80\x04", 0, 0, "packet over 64 KiB"},
      {"\x30\xff\xff\xff\x7f", 0, 0, "packet over 64 KiB"},
      {"\x30\xff\xff\xff\xff", 0, 0, "malformed packet"},
      {"\x30\xff\xff\xff\xff\x01", 0, 0, "malformed packet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    auto b = bytes(c.in);
    auto [h, err] = parseFixedHeader(b);
    EXPECT_EQ(err.Text(), c.err);
    EXPECT_EQ(h.size, c.size);
    // Size 0 is expected both for an incomplete header and for an error, so the error text tells
    // them apart. Type and length are compared only for a complete header; type 3 is the high half
    // of 0x30.
    if (c.size != 0) {
      EXPECT_EQ(h.type, 3);
      EXPECT_EQ(h.length, c.length);
    }
  }
}

TEST(parseFixedHeader, tooBigIsKnownBeforeTheBody) {
  // A peer announcing a huge body must be refused from the header alone.
  auto [h, err] = parseFixedHeader(bytes("\xc0\xff\xff\x7f"));
  // The four bytes announce 2097151 bytes and none of them are present. The answer has to be the
  // error, not a request for more input.
  EXPECT_TRUE(err.Is(errPacketTooBig));
}

std::string connectBody(std::string_view proto, uint8_t level, uint8_t flags, uint16_t keep,
                        std::string_view tail) {
  // The order is fixed by the protocol. The tail has to supply, in this order, what the flags
  // announce: will topic, will message, user, password.
  return str(proto) + char(level) + char(flags) + u16(keep) + str("client") + std::string(tail);
}

// The flags are 0x80 user, 0x40 password, 0x20 will retain, 0x18 will QoS, 0x04 will and 0x02
// clean session. An unknown protocol name or level is reported through unsupported with an empty
// error, even when the body ends or turns to other data right after the level.
TEST(parseConnect, fieldsFlagsAndProtocols) {
  std::string will = str("kvm/status") + str("offline");
  struct {
    std::string name, body, err;
    bool unsupported;
  } cases[] = {
      {"full", connectBody("MQTT", 4, 0xC4 | 0x08 | 0x20, 60, will + str("u") + str("p")), "",
       false},
      {"no user", connectBody("MQTT", 4, 0x02, 0, ""), "", false},
      {"MQIsdp 3", str("MQIsdp") + '\x03', "", true},
      {"MQTT 5", str("MQTT") + '\x05' + "anything after", "", true},
      {"other name", str("HTTP") + '\x04', "", true},
      {"reserved bit", connectBody("MQTT", 4, 0x01, 0, ""), "malformed packet", false},
      {"will QoS 3", connectBody("MQTT", 4, 0x1C, 0, will), "malformed packet", false},
      {"will QoS without will", connectBody("MQTT", 4, 0x08, 0, ""), "malformed packet", false},
      {"will retain without will", connectBody("MQTT", 4, 0x20, 0, ""), "malformed packet", false},
      {"password without user", connectBody("MQTT", 4, 0x40, 0, str("p")), "malformed packet",
       false},
      {"left over", connectBody("MQTT", 4, 0x80, 0, str("u") + "x"), "malformed packet", false},
      {"short user", connectBody("MQTT", 4, 0x80, 0, "\x00\x05u"), "malformed packet", false},
      {"zero byte in user", connectBody("MQTT", 4, 0x80, 0, str(std::string("u\0v", 3))),
       "malformed packet", false},
      {"no level", str("MQTT"), "malformed packet", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = bytes(c.body);
    auto [m, err] = parseConnect(b);
    EXPECT_EQ(err.Text(), c.err);
    EXPECT_EQ(m.unsupported, c.unsupported);
  }

  // 0xC4 announces a will at QoS 0, a user and a password. The zero byte that makes a user
  // malformed in the table is accepted in the password.
  auto b = bytes(
      connectBody("MQTT", 4, 0xC4, 60, will + str("vantoric-1") + str(std::string("pw\0x", 4))));
  auto [m, err] = parseConnect(b);
  ASSERT_FALSE(err);
  EXPECT_EQ(m.keepAlive, 60);
  EXPECT_TRUE(m.hasWill);
  EXPECT_EQ(m.willTopic, "kvm/status");
  EXPECT_EQ(m.user, "vantoric-1");
  EXPECT_EQ(m.password, std::string("pw\0x", 4));  // a password is binary, not a string

  // The level is still filled in for a protocol that is reported as unsupported.
  auto v = bytes(str("MQIsdp") + '\x03');
  EXPECT_EQ(parseConnect(v).value.level, 3);
}

// The empty string is valid here, although the subscribe and publish tests refuse it as a filter
// or topic. ED A0 80 would decode to U+D800 and F4 90 80 80 to U+110000, and "(" cannot continue
// the sequence that C3 begins.
TEST(mqttValidString, utf8Rules) {
  struct {
    std::string s;
    bool ok;
  } cases[] = {
      {"", true},
      {"kvm/état/日本/😀", true},
      {std::string("a\0b", 3), false},
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xff", false},
      {"\xc3", false},  // cut short
      {"\xc3(", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.s));
    EXPECT_EQ(mqttValidString(c.s), c.ok);
  }
}

TEST(parseSubscribe, filtersAndErrors) {
  // Filter and QoS pairs follow the packet ID with no count, so the parser reads on to the end of
  // the body. The QoS comes back as requested, here 2.
  auto ok = bytes(u16(7) + str("kvm/dc_power/set") + '\x01' + str("kvm/#") + '\x02');
  auto [s, err] = parseSubscribe(ok);
  ASSERT_FALSE(err);
  EXPECT_EQ(s.packetID, 7);
  ASSERT_EQ(s.filters.size(), 2u);
  EXPECT_EQ(s.filters[1].first, "kvm/#");
  EXPECT_EQ(s.filters[1].second, 2);

  struct {
    std::string name, body;
  } bad[] = {
      {"packet id 0", u16(0) + str("a") + '\x00'}, {"no filter", u16(1)},
      {"empty filter", u16(1) + str("") + '\x00'}, {"QoS 3", u16(1) + str("a") + '\x03'},
      {"missing QoS", u16(1) + str("a")},          {"short", std::string("\x00", 1)},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto b = bytes(c.body);
    EXPECT_TRUE(parseSubscribe(b).err.Is(errMalformedPacket));
  }
}

// The flags are the low half of the first header byte: 0x0B is DUP (8), QoS 1 (2) and RETAIN (1).
// A packet ID is present only above QoS 0; at QoS 0 the payload starts right after the topic.
TEST(parsePublish, qosPacketIDsAndTopics) {
  struct {
    std::string name;
    uint8_t flags;
    std::string body;
    std::string err;
    int qos;
    uint16_t pid;
    std::string payload;
  } cases[] = {
      {"QoS 0", 0x00, str("kvm/status") + "{}", "", 0, 0, "{}"},
      {"QoS 1, DUP and RETAIN", 0x0B, str("kvm/status") + u16(9) + "x", "", 1, 9, "x"},
      {"QoS 2", 0x04, str("t") + u16(3), "", 2, 3, ""},
      {"empty payload", 0x02, str("t") + u16(1), "", 1, 1, ""},
      {"QoS 3", 0x06, str("t") + u16(1), "malformed packet", 0, 0, ""},
      {"empty topic", 0x00, str(""), "malformed packet", 0, 0, ""},
      {"plus in topic", 0x00, str("kvm/+/state"), "malformed packet", 0, 0, ""},
      {"hash in topic", 0x00, str("kvm/#"), "malformed packet", 0, 0, ""},
      {"packet id 0", 0x02, str("t") + u16(0), "malformed packet", 0, 0, ""},
      {"no packet id", 0x02, str("t") + "\x01", "malformed packet", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = bytes(c.body);
    auto [p, err] = parsePublish(c.flags, b);
    EXPECT_EQ(err.Text(), c.err);
    if (!err) {
      EXPECT_EQ(p.qos, c.qos);
      EXPECT_EQ(p.packetID, c.pid);
      EXPECT_EQ(p.payload, c.payload);
    }
  }
}

// The s suffix keeps zero bytes inside the expected strings, which a plain literal would cut
// short.
TEST(encoders, wireBytes) {
  using namespace std::string_literals;
  EXPECT_EQ(connackPacket(mqttAccepted), "\x20\x02\x00\x00"s);
  EXPECT_EQ(connackPacket(mqttBadProtocolLevel), "\x20\x02\x00\x01"s);
  EXPECT_EQ(connackPacket(mqttBadLogin), "\x20\x02\x00\x04"s);
  EXPECT_EQ(connackPacket(mqttNotAuthorised), "\x20\x02\x00\x05"s);
  EXPECT_EQ(pubackPacket(0x1234), "\x40\x02\x12\x34"s);
  EXPECT_EQ(subackPacket(0x0102, {0x01, 0x80}), "\x90\x04\x01\x02\x01\x80"s);
  EXPECT_EQ(pingrespPacket(), "\xd0\x00"s);
  // The length 9 is 2 + 3 for the topic, 2 for the packet ID and 2 for the payload. The literal is
  // split before "a/b" because the escape \x03 would otherwise take the "a" as another hex digit.
  EXPECT_EQ(publishPacket("a/b", 5, "ON"),
            "\x32\x09\x00\x03"
            "a/b\x00\x05ON"s);
  // The values sit on both sides of each step to a longer form: 127 is the last to fit one byte
  // and 16383 the last to fit two.
  EXPECT_EQ(remainingLength(0), "\x00"s);
  EXPECT_EQ(remainingLength(127), "\x7f"s);
  EXPECT_EQ(remainingLength(128), "\x80\x01"s);
  EXPECT_EQ(remainingLength(16383), "\xff\x7f"s);
  EXPECT_EQ(remainingLength(16384), "\x80\x80\x01"s);
}

TEST(encoders, longPublishReadsBack) {
  // A payload long enough for a multi-byte length must decode to what was encoded.
  std::string payload(300, 'p');
  auto b = bytes(publishPacket("kvm/atx_reset/set", 65535, payload));
  auto [h, err] = parseFixedHeader(b);
  ASSERT_FALSE(err);
  // The body is 2 + 17 topic bytes, 2 for the packet ID and 300 of payload, 321 in all. That takes
  // two length bytes, C1 02, after the type byte.
  ASSERT_EQ(h.size, 3u);
  ASSERT_EQ(h.size + h.length, b.size());
  auto [p, perr] = parsePublish(h.flags, std::span<const uint8_t>(b).subspan(h.size));
  ASSERT_FALSE(perr);
  EXPECT_EQ(p.qos, 1);
  EXPECT_EQ(p.topic, "kvm/atx_reset/set");
  EXPECT_EQ(p.packetID, 65535);
  EXPECT_EQ(p.payload, payload);
}

// The first argument is the last ID used, and the search starts one above it. The lambda refers to
// pending, so later changes to the vector are seen by the next call.
TEST(nextPacketID, wrapsPastZeroAndSkipsPending) {
  std::vector<bool> pending(65536);
  auto isPending = [&](uint16_t id) { return bool(pending[id]); };
  EXPECT_EQ(nextPacketID(0, isPending), 1);
  EXPECT_EQ(nextPacketID(1, isPending), 2);
  EXPECT_EQ(nextPacketID(65534, isPending), 65535);
  EXPECT_EQ(nextPacketID(65535, isPending), 1);
  pending[1] = pending[2] = pending[4] = true;
  EXPECT_EQ(nextPacketID(65535, isPending), 3);
  EXPECT_EQ(nextPacketID(3, isPending), 5);
  pending.assign(65536, true);
  // 0 is not a valid packet ID, so it can mean that none is free.
  EXPECT_EQ(nextPacketID(17, isPending), 0);
  pending[17] = false;
  // The search has to go the whole way round and try the starting ID last, as it is the only free
  // one.
  EXPECT_EQ(nextPacketID(17, isPending), 17);
}

}  // namespace
}  // namespace vantoric
