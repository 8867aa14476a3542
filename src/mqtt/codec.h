// codec.h: the part of MQTT 3.1.1 the JetKVMs speak, as pure functions over bytes.
// Decoders take bytes and give a value, "need more" or an error; encoders give the bytes of
// the few packets the broker sends. No I/O here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vantoric {

// The two read errors the broker logs before closing a connection.
extern const base::Error errMalformedPacket;  // "malformed packet"
extern const base::Error errPacketTooBig;     // "packet over 64 KiB"

// The largest packet body accepted.
constexpr uint32_t mqttMaxBody = 65536;

// Packet types (the high four bits of the first byte).
enum : uint8_t {
  mqttConnectType = 1,
  mqttConnackType = 2,
  mqttPublishType = 3,
  mqttPubackType = 4,
  mqttSubscribeType = 8,
  mqttSubackType = 9,
  mqttUnsubscribeType = 10,
  mqttPingreqType = 12,
  mqttPingrespType = 13,
  mqttDisconnectType = 14,
};

// CONNACK return codes the broker answers with.
enum : uint8_t {
  mqttAccepted = 0x00,
  mqttBadProtocolLevel = 0x01,
  mqttBadLogin = 0x04,
  mqttNotAuthorised = 0x05,
};

// The fixed header at the start of a packet. size is how many bytes it took; 0 means the
// bytes given end before the header does ("need more").
struct mqttFixedHeader {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t length = 0;  // the body's length, at most mqttMaxBody
  size_t size = 0;
};

// Decodes the fixed header from the start of in. Errors: errMalformedPacket when four length
// bytes all continue, errPacketTooBig when the body would exceed mqttMaxBody; both are known
// before any body byte is needed.
base::Result<mqttFixedHeader> parseFixedHeader(std::span<const uint8_t> in);

// A cursor over a packet body. The first short or invalid field sets errMalformedPacket; from
// then on every read gives an empty value.
class mqttBody {
 public:
  explicit mqttBody(std::span<const uint8_t> b) : b_(b) {}
  uint8_t byte();
  uint16_t u16();
  // A 2-byte length and that many bytes.
  std::string binary();
  // binary() that must be UTF-8 without a zero byte.
  std::string str();
  // Everything not read yet.
  std::string rest();
  bool empty() const { return pos_ == b_.size(); }
  const base::Error& err() const { return err_; }

 private:
  bool need(size_t n);
  std::span<const uint8_t> b_;
  size_t pos_ = 0;
  base::Error err_;
};

// A CONNECT body. When unsupported is set only protocol and level were read.
struct mqttConnect {
  std::string protocol;
  int level = 0;
  bool unsupported = false;  // the protocol is not "MQTT" level 4
  uint16_t keepAlive = 0;
  bool hasWill = false;
  std::string willTopic;
  bool hasUser = false;
  std::string user;
  bool hasPassword = false;
  std::string password;
};
// Error: errMalformedPacket.
base::Result<mqttConnect> parseConnect(std::span<const uint8_t> body);

struct mqttSubscribe {
  uint16_t packetID = 0;
  std::vector<std::pair<std::string, uint8_t>> filters;  // filter, requested QoS
};
// Error: errMalformedPacket.
base::Result<mqttSubscribe> parseSubscribe(std::span<const uint8_t> body);

struct mqttPublish {
  int qos = 0;
  std::string topic;
  uint16_t packetID = 0;  // 0 for QoS 0
  std::string payload;
};
// flags are the low four bits of the fixed header. Error: errMalformedPacket.
base::Result<mqttPublish> parsePublish(uint8_t flags, std::span<const uint8_t> body);

// True when s is valid UTF-8 (no surrogates, no overlong forms, at most U+10FFFF) and holds
// no zero byte.
bool mqttValidString(std::string_view s);

// Encoders of what the broker sends.
std::string connackPacket(uint8_t code);
std::string pubackPacket(uint16_t packetID);
std::string subackPacket(uint16_t packetID, const std::vector<uint8_t>& codes);
std::string pingrespPacket();
// A QoS 1 PUBLISH without DUP or RETAIN.
std::string publishPacket(std::string_view topic, uint16_t packetID, std::string_view payload);
// The variable-length form of a remaining length (at most 268435455).
std::string remainingLength(uint32_t n);

// The packet id after last, from 65535 back to 1 and never 0, skipping ids for which pending
// says true. Gives 0 when every id is pending.
uint16_t nextPacketID(uint16_t last, const std::function<bool(uint16_t)>& pending);

}  // namespace vantoric
