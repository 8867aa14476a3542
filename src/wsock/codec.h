// codec.h: the WebSocket wire formats as pure functions: ws/wss addresses, the upgrade request
// and its answer, and frames. No I/O here; conn code feeds these bytes and acts on the result.
// Internal to wsock; declared in a header so the tests can drive the codecs directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vantoric::wsock {

// Header lines in their order; names compare without regard to case.
using Header = std::vector<std::pair<std::string, std::string>>;

// A ws or wss address taken apart.
struct Address {
  bool tls = false;
  std::string host;      // the Host header: the authority as written, without user info
  std::string hostname;  // host without port or brackets: the TLS server name
  std::string dialAddr;  // host:port to connect to, the scheme's port when none is written
  std::string target;    // the request target: path ("/" when empty) and "?query"
};

// Errors: "websocket: %q is not a ws or wss address", "websocket: %q has no host".
base::Result<Address> parseAddress(std::string_view addr);

// The Sec-WebSocket-Accept value the server must answer for key.
std::string acceptKey(std::string_view key);

// Refuses header names that are not HTTP tokens and values holding CR, LF or NUL, which would
// let a value add lines of its own to the request.
base::Error checkHeader(const Header& extra);

// The GET request: Host from the address, the extra headers (a Host among them is dropped),
// then Upgrade, Connection, Sec-WebSocket-Key and Sec-WebSocket-Version, each replacing an
// extra header of the same name. extra must have passed checkHeader.
std::string buildUpgradeRequest(const Address& a, const Header& extra, std::string_view key);

struct Answer {
  int status = 0;
  Header header;
};

// The longest answer head accepted; a server that sends more is refused.
constexpr size_t maxAnswerHead = 64 * 1024;

// The result of parsing an answer head: consumed == 0 and no err means "need more bytes".
struct AnswerParse {
  Answer answer;
  size_t consumed = 0;  // bytes of the head, its blank line included
  base::Error err;
};

// Parses the HTTP/1.1 answer head at the start of b; bytes behind it are not looked at.
AnswerParse parseAnswer(std::string_view b);

// The first value of header name (trimmed), or empty.
std::string headerGet(const Header& h, std::string_view name);
// True when some comma-separated element of some name header, trimmed, equals token
// ignoring case.
bool headerHas(const Header& h, std::string_view name, std::string_view token);

// The six checks of the answer, in order; the first miss is the error.
base::Error checkAnswer(const Answer& a, std::string_view key);

enum Opcode : int {
  opContinuation = 0,
  opText = 1,
  opBinary = 2,
  opClose = 8,
  opPing = 9,
  opPong = 10,
};

struct FrameHeader {
  bool fin = false;
  int opcode = 0;
  uint64_t length = 0;  // payload bytes
  size_t size = 0;      // header bytes
};

// The result of parsing a server frame header: complete false and no err means "need more".
struct FrameParse {
  FrameHeader h;
  bool complete = false;
  base::Error err;
};

// Parses a server frame's header at the start of b. A data frame longer than limit (a negative
// limit counts as 0) is ErrTooBig; protocol violations wrap ErrProtocol. Both are decided from
// the header alone, before any payload is read or buffered.
FrameParse parseFrameHeader(std::span<const uint8_t> b, int64_t limit);

// One final, masked client frame: header, key and payload XORed with key[i mod 4].
std::vector<uint8_t> encodeFrame(int opcode, std::span<const uint8_t> payload,
                                 const uint8_t key[4]);

}  // namespace vantoric::wsock
