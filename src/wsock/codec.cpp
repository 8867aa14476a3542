// codec.cpp: the WebSocket wire formats as pure functions: ws/wss addresses, the upgrade request
// and its answer, and frames.
#include "wsock/codec.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include "base/bytes.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/net.h"
#include "base/text.h"
#include "wsock/wsock.h"

namespace vantoric::wsock {

namespace {

// Sizes are compared first, which also keeps std::equal from reading past the end of b. The casts
// matter because std::tolower is undefined for a negative char, and bytes above 0x7f can be
// negative.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// HTTP's optional white space: blanks and tabs only.
std::string_view trim(std::string_view s) { return base::Trim(s, " \t"); }

// Used in both directions: checkHeader tests names to be sent, parseAnswer names received. An
// empty name fails, and so does one holding a blank, a colon or a line break.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (std::isalnum(c)) continue;
    if (std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos)
      return false;
  }
  return true;
}

base::Error protocolError(std::string_view detail) {
  return base::Errorf("%w: %s", ErrProtocol, detail);
}

base::Error upgradeError(const char* what) { return base::Errorf("websocket upgrade: %s", what); }

}  // namespace

// Works by cutting views of addr down from the outside: scheme, fragment, authority, user info,
// then host and port. The views are copied into strings at the end, so the Address does not depend
// on addr staying alive.
base::Result<Address> parseAddress(std::string_view addr) {
  auto notWS = [&] {
    return base::Result<Address>{{},
                                 base::Errorf("websocket: %q is not a ws or wss address", addr)};
  };
  // A control character would end up in the request line or the Host header, where a CR LF
  // adds header lines of its own.
  if (std::any_of(addr.begin(), addr.end(),
                  [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f; }))
    return notWS();
  auto sep = addr.find("://");
  if (sep == std::string_view::npos) return notWS();
  std::string_view scheme = addr.substr(0, sep);
  Address a;
  if (equalFold(scheme, "wss")) {
    a.tls = true;
  } else if (!equalFold(scheme, "ws")) {
    return notWS();
  }
  std::string_view rest = addr.substr(sep + 3);
  rest = rest.substr(0, rest.find('#'));
  auto authEnd = rest.find_first_of("/?");
  std::string_view auth = rest.substr(0, authEnd);
  std::string_view tail = authEnd == std::string_view::npos ? "" : rest.substr(authEnd);
  // The last '@' counts, so user info that itself holds an '@' is removed whole: "u:p@h:81" leaves
  // "h:81".
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);

  std::string_view hostname, port;
  // Brackets let a host contain colons: "[::1]:8080" gives hostname "::1" and port "8080". After
  // the bracket only a colon or the end may follow.
  if (!auth.empty() && auth.front() == '[') {
    auto close = auth.find(']');
    if (close == std::string_view::npos) return notWS();
    hostname = auth.substr(1, close - 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty() && after.front() != ':') return notWS();
    if (!after.empty()) port = after.substr(1);
  } else {
    auto colon = auth.find(':');
    hostname = auth.substr(0, colon);
    if (colon != std::string_view::npos) port = auth.substr(colon + 1);
    // A second colon means an IPv6 address without brackets, where host and port cannot be told
    // apart.
    if (port.find(':') != std::string_view::npos) return notWS();
  }
  if (hostname.empty()) {
    return {{}, base::Errorf("websocket: %q has no host", addr)};
  }
  if (port.empty()) port = a.tls ? "443" : "80";
  a.host = std::string(auth);
  a.hostname = std::string(hostname);
  a.dialAddr = base::JoinHostPort(hostname, port);
  auto q = tail.find('?');
  std::string_view path = tail.substr(0, q);
  std::string_view query = q == std::string_view::npos ? "" : tail.substr(q + 1);
  a.target = path.empty() ? "/" : std::string(path);
  if (!query.empty()) a.target += "?" + std::string(query);
  return {a, {}};
}

std::string acceptKey(std::string_view key) {
  std::string in(key);
  in += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  // The key's base64 text is hashed as it stands, not decoded. SHA-1 fills 20 bytes of the buffer
  // and n carries that count, so the result is 28 characters long.
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), sum, &n, EVP_sha1(), nullptr);
  return base::Base64Std(std::string_view(reinterpret_cast<const char*>(sum), n));
}

base::Error checkHeader(const Header& extra) {
  for (const auto& [name, value] : extra) {
    // The explicit length 3 keeps the NUL in the search set; built from the plain literal, the
    // view would end before it.
    if (!isToken(name) || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return base::Errorf("websocket: invalid request header %q", name);
  }
  return {};
}

std::string buildUpgradeRequest(const Address& a, const Header& extra, std::string_view key) {
  static constexpr std::string_view own[] = {"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version"};
  std::string req = "GET " + a.target + " HTTP/1.1\r\nHost: " + a.host + "\r\n";
  for (const auto& [name, value] : extra) {
    // Names are compared without case, so an extra "host" is dropped as well. Other names are sent
    // as often as they occur, in their order.
    bool replaced = std::any_of(std::begin(own), std::end(own),
                                [&](std::string_view o) { return equalFold(o, name); });
    if (!replaced) req += name + ": " + value + "\r\n";
  }
  req += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
  req += key;
  req += "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  return req;
}

// Keeps nothing between calls: the caller passes the whole buffer again once it has more bytes.
// Lines are first gathered up to the blank one and only then interpreted, so a malformed status
// line is not reported before the head is complete.
AnswerParse parseAnswer(std::string_view b) {
  AnswerParse r;
  // Lines end in CRLF; a bare LF is taken too, as lenient HTTP readers do.
  std::vector<std::string_view> lines;
  size_t pos = 0, end = 0;
  for (;;) {
    auto nl = b.find('\n', pos);
    // A line break at index 65535 is the last one accepted, so a head may fill exactly 65536
    // bytes. Without a line break, 65536 bytes still ask for more and 65537 fail.
    if (nl == std::string_view::npos || nl >= maxAnswerHead) {
      if (b.size() > maxAnswerHead) r.err = upgradeError("the answer's header is too long");
      return r;
    }
    std::string_view line = b.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    if (line.empty()) {
      if (lines.empty()) continue;  // stray blank lines before the status line
      end = pos;
      break;
    }
    lines.push_back(line);
  }

  // Status line: "HTTP/1.x 101 Switching Protocols"; the reason may be missing.
  std::string_view st = lines[0];
  // The length test comes first because it guards the indexing up to st[11]. "HTTP/1.1 101" has
  // exactly 12 characters and passes; "HTTP/1.1 1010" fails, as st[12] is not a blank.
  if (st.size() < 12 || st.substr(0, 7) != "HTTP/1." || !std::isdigit((unsigned char)st[7]) ||
      st[8] != ' ' || !std::isdigit((unsigned char)st[9]) || !std::isdigit((unsigned char)st[10]) ||
      !std::isdigit((unsigned char)st[11]) || (st.size() > 12 && st[12] != ' ')) {
    r.err = base::Errorf("websocket upgrade: malformed HTTP answer %q", st);
    return r;
  }
  r.answer.status = (st[9] - '0') * 100 + (st[10] - '0') * 10 + (st[11] - '0');
  for (size_t i = 1; i < lines.size(); i++) {
    std::string_view line = lines[i];
    // front() is valid here, since an empty line ended the gathering loop and is not in lines.
    if (line.front() == ' ' || line.front() == '\t') {
      // A folded line continues the previous header's value.
      if (r.answer.header.empty()) {
        r.err = base::Errorf("websocket upgrade: malformed HTTP header %q", line);
        return r;
      }
      auto& v = r.answer.header.back().second;
      v += " ";
      v += trim(line);
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
      r.err = base::Errorf("websocket upgrade: malformed HTTP header %q", line);
      return r;
    }
    r.answer.header.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trim(line.substr(colon + 1))));
  }
  // Set only on success, so an error leaves it 0. Bytes from this offset on already belong to the
  // first frames and must be kept.
  r.consumed = end;
  return r;
}

std::string headerGet(const Header& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (equalFold(k, name)) return std::string(trim(v));
  }
  return "";
}

bool headerHas(const Header& h, std::string_view name, std::string_view token) {
  for (const auto& [k, v] : h) {
    // Every header of that name is searched, not just the first: "Connection: keep-alive, Upgrade"
    // matches on its second element.
    if (!equalFold(k, name)) continue;
    std::string_view rest = v;
    for (;;) {
      auto comma = rest.find(',');
      if (equalFold(trim(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

base::Error checkAnswer(const Answer& a, std::string_view key) {
  // Tested before the headers, so an ordinary HTTP refusal surfaces as its status code and not as
  // a missing Upgrade header.
  if (a.status != 101) return base::Error::Of(StatusError{a.status});
  if (!equalFold(headerGet(a.header, "Upgrade"), "websocket"))
    return upgradeError("the answer does not say Upgrade: websocket");
  if (!headerHas(a.header, "Connection", "upgrade"))
    return upgradeError("the answer does not say Connection: Upgrade");
  // Compared exactly, unlike the two checks above, because case carries meaning in base64.
  if (headerGet(a.header, "Sec-WebSocket-Accept") != acceptKey(key))
    return upgradeError("Sec-WebSocket-Accept is not the key's");
  // Loops over all headers because headerGet would stop at a first, empty one and miss a later
  // value. An empty value is tolerated.
  for (const auto& [k, v] : a.header) {
    if (equalFold(k, "Sec-WebSocket-Extensions") && !trim(v).empty())
      return upgradeError("the server chose an extension that was not offered");
  }
  for (const auto& [k, v] : a.header) {
    if (equalFold(k, "Sec-WebSocket-Protocol") && !trim(v).empty())
      return upgradeError("the server chose a subprotocol that was not offered");
  }
  return {};
}

// A server frame's header (RFC 6455 section 5.2); servers never mask:
//
//   byte 0   FIN(1) RSV1 RSV2 RSV3 (1 each) opcode(4)
//   byte 1   MASK(1) length(7)
//   length 126: 2 more bytes hold it, big-endian; 127: 8 more bytes, big-endian, unsigned.
FrameParse parseFrameHeader(std::span<const uint8_t> b, int64_t limit) {
  FrameParse r;
  if (b.size() < 2) return r;
  if (b[0] & 0x70) {
    r.err = protocolError("reserved bits set, and no extension was agreed");
    return r;
  }
  if (b[1] & 0x80) {
    r.err = protocolError("a server frame is masked");
    return r;
  }
  r.h.fin = (b[0] & 0x80) != 0;
  r.h.opcode = b[0] & 0x0f;
  uint64_t len = b[1] & 0x7f;
  // Bytes 82 7e 01 00 are a final binary frame: the 7-bit length 126 makes extra 2, the length
  // reads as 256 and the header size is 4.
  size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
  if (b.size() < 2 + extra) return r;
  if (extra > 0) len = base::GetBE(&b[2], extra);
  r.h.length = len;
  r.h.size = 2 + extra;
  if (r.h.opcode < 8) {
    // A negative limit must become 0 before the cast, or it would turn into a huge unsigned one.
    // Comparing unsigned also makes a length with its top bit set count as too big.
    uint64_t lim = limit < 0 ? 0 : static_cast<uint64_t>(limit);
    if (len > lim) {
      r.err = ErrTooBig;
      return r;
    }
  } else if (!r.h.fin || len > 125) {
    r.err = protocolError("a control frame that is fragmented or longer than 125 bytes");
    return r;
  }
  r.complete = true;
  return r;
}

std::vector<uint8_t> encodeFrame(int opcode, std::span<const uint8_t> payload,
                                 const uint8_t key[4]) {
  std::vector<uint8_t> f;
  uint64_t n = payload.size();
  // 14 is the longest header: 2 fixed bytes, 8 of length and 4 of key.
  f.reserve(14 + n);
  f.push_back(static_cast<uint8_t>(0x80 | (opcode & 0x0f)));
  // The shortest length form that fits is chosen. A payload of 200 bytes gives fe 00 c8 after the
  // first byte; 65536 is the first size to take the 8-byte form.
  if (n <= 125) {
    f.push_back(static_cast<uint8_t>(0x80 | n));
  } else if (n <= 0xffff) {
    f.push_back(0x80 | 126);
    base::AppendBE(f, n, 2);
  } else {
    f.push_back(0x80 | 127);
    base::AppendBE(f, n, 8);
  }
  f.insert(f.end(), key, key + 4);
  size_t at = f.size();
  f.resize(at + payload.size());
  uint8_t* out = f.data() + at;
  // i & 3 is i mod 4, so the key starts over with each frame. The masked bytes go into f and the
  // caller's payload stays unchanged.
  for (size_t i = 0; i < payload.size(); i++) out[i] = payload[i] ^ key[i & 3];
  return f;
}

}  // namespace vantoric::wsock
