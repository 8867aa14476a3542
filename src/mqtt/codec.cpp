// codec.cpp: the part of MQTT 3.1.1 the JetKVMs speak, as pure functions over bytes.
#include "mqtt/codec.h"

#include "base/bytes.h"
#include "base/text.h"

namespace vantoric {

const base::Error errMalformedPacket = base::Error::New("malformed packet");
const base::Error errPacketTooBig = base::Error::New("packet over 64 KiB");

// Fixed header:
//   byte 0       type (bits 7-4), flags (bits 3-0)
//   bytes 1..4   remaining length: 7 bits per byte, least significant first; bit 7 set
//                means another byte follows
base::Result<mqttFixedHeader> parseFixedHeader(std::span<const uint8_t> in) {
  if (in.empty()) return {};
  mqttFixedHeader h;
  h.type = in[0] >> 4;
  h.flags = in[0] & 0x0F;
  uint32_t len = 0;
  // Example: C1 02 gives 0x41 + (2 << 7) = 321 and size 3, one type byte plus two length bytes.
  // When the input ends early the result has size 0, and the caller starts again from the first
  // byte with more input.
  for (size_t k = 0; k < 4; k++) {
    if (1 + k >= in.size()) return {};  // need more
    uint8_t b = in[1 + k];
    len |= static_cast<uint32_t>(b & 0x7F) << (7 * k);
    if ((b & 0x80) == 0) {
      // Tested only on the complete length: 80 80 04 is 65536 and passes, 81 80 04 is 65537 and
      // fails.
      if (len > mqttMaxBody) return {{}, errPacketTooBig};
      h.length = len;
      h.size = 2 + k;
      return {h, {}};
    }
  }
  return {{}, errMalformedPacket};
}

bool mqttBody::need(size_t n) {
  if (err_) return false;
  // pos_ never passes the end, so this subtraction cannot wrap, whatever length a client claims.
  if (b_.size() - pos_ < n) {
    err_ = errMalformedPacket;
    return false;
  }
  return true;
}

uint8_t mqttBody::byte() {
  if (!need(1)) return 0;
  return b_[pos_++];
}

uint16_t mqttBody::u16() {
  if (!need(2)) return 0;
  uint16_t v = base::GetBE16(&b_[pos_]);
  pos_ += 2;
  return v;
}

std::string mqttBody::binary() {
  uint16_t n = u16();
  // If the length itself was short, n is 0 and need still says false because the error is already
  // set.
  if (!need(n)) return {};
  std::string s(reinterpret_cast<const char*>(b_.data() + pos_), n);
  pos_ += n;
  return s;
}

std::string mqttBody::str() {
  std::string s = binary();
  // An empty result is also what a valid zero-length string gives; only err() tells the two apart.
  if (err_) return {};
  if (!mqttValidString(s)) {
    err_ = errMalformedPacket;
    return {};
  }
  return s;
}

std::string mqttBody::rest() {
  if (err_) return {};
  std::string s(reinterpret_cast<const char*>(b_.data() + pos_), b_.size() - pos_);
  pos_ = b_.size();
  return s;
}

bool mqttValidString(std::string_view s) {
  while (!s.empty()) {
    // MQTT also forbids the null character, which UTF-8 allows.
    if (s[0] == 0) return false;
    char32_t r;
    // A length of 0 means invalid UTF-8. Any other length shortens s, so the loop ends.
    size_t n = base::DecodeRune(s, &r);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// CONNECT body:
//   protocol name (string), level (1), flags (1), keep-alive (2), client id (string),
//   [will topic (string), will message (binary)], [user (string)], [password (binary)]
// flags: bit 7 user, 6 password, 5 will retain, 4-3 will QoS, 2 will, 1 clean session,
//        0 reserved
base::Result<mqttConnect> parseConnect(std::span<const uint8_t> body) {
  mqttBody r(body);
  mqttConnect c;
  c.protocol = r.str();
  c.level = r.byte();
  if (r.err()) return {{}, r.err()};
  // Tested before the flags are read, because another protocol version may lay out the rest
  // differently. A body too short for these two fields is malformed, not unsupported.
  if (c.protocol != "MQTT" || c.level != 4) {
    c.unsupported = true;
    return {c, {}};
  }
  uint8_t flags = r.byte();
  c.keepAlive = r.u16();
  r.str();  // client identifier: not used
  if (r.err()) return {{}, r.err()};
  c.hasWill = flags & 0x04;
  c.hasPassword = flags & 0x40;
  c.hasUser = flags & 0x80;
  int willQoS = (flags >> 3) & 0x03;
  bool willRetain = flags & 0x20;
  // Example: flags 0xC6 mean user, password, will and clean session, and pass. 0x0A has will QoS 1
  // without a will and is refused.
  if ((flags & 0x01) || willQoS == 3 || (!c.hasWill && (willQoS != 0 || willRetain)) ||
      (c.hasPassword && !c.hasUser)) {
    return {{}, errMalformedPacket};
  }
  if (c.hasWill) {
    c.willTopic = r.str();
    // Still has to be read, or the user name would be taken from the will message's bytes.
    r.binary();  // will message: never published
  }
  if (c.hasUser) c.user = r.str();
  if (c.hasPassword) c.password = r.binary();
  if (r.err()) return {{}, r.err()};
  if (!r.empty()) return {{}, errMalformedPacket};
  return {c, {}};
}

// SUBSCRIBE body: packet id (2), then pairs of topic filter (string) and requested QoS (1).
base::Result<mqttSubscribe> parseSubscribe(std::span<const uint8_t> body) {
  mqttBody r(body);
  mqttSubscribe s;
  s.packetID = r.u16();
  // Each pass consumes at least three bytes or sets the error, so the loop ends. A filter without
  // its QoS byte is never added.
  while (!r.err() && !r.empty()) {
    std::string f = r.str();
    uint8_t qos = r.byte();
    if (r.err()) break;
    if (f.empty() || qos > 2) return {{}, errMalformedPacket};
    s.filters.emplace_back(std::move(f), qos);
  }
  if (r.err()) return {{}, r.err()};
  if (s.packetID == 0 || s.filters.empty()) return {{}, errMalformedPacket};
  return {std::move(s), {}};
}

// PUBLISH body: topic (string), packet id (2, only when QoS > 0), payload (the rest).
// flags: bit 3 DUP, bits 2-1 QoS, bit 0 RETAIN.
base::Result<mqttPublish> parsePublish(uint8_t flags, std::span<const uint8_t> body) {
  mqttBody r(body);
  mqttPublish p;
  // Example: flags 0x0B give QoS 1; DUP and RETAIN are not handed on.
  p.qos = (flags >> 1) & 0x03;
  if (p.qos == 3) return {{}, errMalformedPacket};
  p.topic = r.str();
  if (p.qos != 0) p.packetID = r.u16();
  p.payload = r.rest();
  if (r.err()) return {{}, r.err()};
  // Wildcards belong in subscription filters; a published topic must name one topic. An empty
  // payload is allowed.
  if (p.topic.empty() || p.topic.find_first_of("+#") != std::string::npos ||
      (p.qos != 0 && p.packetID == 0)) {
    return {{}, errMalformedPacket};
  }
  return {std::move(p), {}};
}

std::string remainingLength(uint32_t n) {
  std::string out;
  // The body runs at least once, so 0 gives one zero byte. 321 gives C1 02.
  do {
    uint8_t b = n & 0x7F;
    n >>= 7;
    if (n > 0) b |= 0x80;
    out += static_cast<char>(b);
  } while (n > 0);
  return out;
}

// Built from single characters because a plain string literal would end at the zero byte.
std::string connackPacket(uint8_t code) { return std::string{'\x20', '\x02', '\x00'} + char(code); }

std::string pubackPacket(uint16_t packetID) {
  std::string out{'\x40', '\x02'};
  base::AppendBE(out, packetID, 2);
  return out;
}

std::string subackPacket(uint16_t packetID, const std::vector<uint8_t>& codes) {
  std::string out{'\x90'};
  out += remainingLength(static_cast<uint32_t>(2 + codes.size()));
  base::AppendBE(out, packetID, 2);
  for (uint8_t c : codes) out += static_cast<char>(c);
  return out;
}

std::string pingrespPacket() { return std::string{'\xD0', '\x00'}; }

std::string publishPacket(std::string_view topic, uint16_t packetID, std::string_view payload) {
  std::string out{'\x32'};
  // Two length bytes, the topic, two id bytes and the payload: "a/b" with "on" gives 2 + 3 + 2 + 2
  // = 9.
  out += remainingLength(static_cast<uint32_t>(2 + topic.size() + 2 + payload.size()));
  base::AppendBE(out, topic.size(), 2);
  out += topic;
  base::AppendBE(out, packetID, 2);
  out += payload;
  return out;
}

uint16_t nextPacketID(uint16_t last, const std::function<bool(uint16_t)>& pending) {
  uint16_t id = last;
  // 65535 steps visit every id once, with last itself tried at the end. With last 7 and 8 pending
  // the result is 9; a last of 0 starts at 1.
  for (int tries = 0; tries < 65535; tries++) {
    id = id == 65535 ? 1 : static_cast<uint16_t>(id + 1);
    if (!pending(id)) return id;
  }
  return 0;
}

}  // namespace vantoric
