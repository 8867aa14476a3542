// codec_test.cpp: the WebSocket codecs on their own: bytes in, value, "need more" or error out.
#include "wsock/codec.h"

#include <gtest/gtest.h>

#include "wsock/wsock.h"

namespace vantoric::wsock {
namespace {

// Each row gives the whole split of one address. A row with an error is compared by its text
// alone, so its empty fields say nothing about what parseAddress leaves in the value.
TEST(wsockAddress, defaultsPortsAndKeepsHostAsWritten) {
  struct {
    std::string in;
    bool tls;
    std::string host, hostname, dial, target, err;
  } cases[] = {
      {"wss://example.com", true, "example.com", "example.com", "example.com:443", "/", ""},
      {"ws://example.com", false, "example.com", "example.com", "example.com:80", "/", ""},
      {"WS://h:8080/a/b?x=1&y=2#frag", false, "h:8080", "h", "h:8080", "/a/b?x=1&y=2", ""},
      {"ws://h?q", false, "h", "h", "h:80", "/?q", ""},
      {"wss://[::1]/x", true, "[::1]", "::1", "[::1]:443", "/x", ""},
      {"wss://[::1]:9443/x", true, "[::1]:9443", "::1", "[::1]:9443", "/x", ""},
      {"ws://user:pw@h:81/", false, "h:81", "h", "h:81", "/", ""},
      {"http://example.com/", false, "", "", "", "",
       R"(websocket: "http://example.com/" is not a ws or wss address)"},
      {"ftp://example.com", false, "", "", "", "",
       R"(websocket: "ftp://example.com" is not a ws or wss address)"},
      {"example.com:80", false, "", "", "", "",
       R"(websocket: "example.com:80" is not a ws or wss address)"},
      {"ws://[::1/x", false, "", "", "", "",
       R"(websocket: "ws://[::1/x" is not a ws or wss address)"},
      {"ws:///path", false, "", "", "", "", R"(websocket: "ws:///path" has no host)"},
      // Control characters would reach the request's first lines.
      {"ws://h/a\r\nX-Evil: 1", false, "", "", "", "",
       R"(websocket: "ws://h/a\r\nX-Evil: 1" is not a ws or wss address)"},
      {"wss://h\n:443/", false, "", "", "", "",
       R"(websocket: "wss://h\n:443/" is not a ws or wss address)"},
      {std::string("ws://h/\0", 8), false, "", "", "", "",
       R"(websocket: "ws://h/\x00" is not a ws or wss address)"},
  };
  // The error is compared in the good rows too, where the expected text is empty, so an unexpected
  // refusal shows its reason before the fields are looked at.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [a, err] = parseAddress(c.in);
    EXPECT_EQ(err.Text(), c.err);
    if (!c.err.empty()) continue;
    EXPECT_EQ(a.tls, c.tls);
    EXPECT_EQ(a.host, c.host);
    EXPECT_EQ(a.hostname, c.hostname);
    EXPECT_EQ(a.dialAddr, c.dial);
    EXPECT_EQ(a.target, c.target);
  }
}

// The server proves that it read the request by hashing the client's key with a fixed text; this
// pair pins the hash and its base64 form against a known answer.
TEST(wsockUpgrade, acceptKeyIsTheRFCExample) {
  EXPECT_EQ(acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// Names are matched without regard to case: the caller's host, sec-websocket-version and UPGRADE
// give way to the client's own values, while User-Agent and Cookie pass through in the order
// given. Sending both would leave two conflicting lines for one header.
TEST(wsockUpgrade, requestPutsOwnHeadersOverTheCallers) {
  auto [a, err] = parseAddress("wss://kvm.local/webrtc/signaling/client?id=1");
  ASSERT_FALSE(err);
  Header extra = {{"User-Agent", "vantoric-relay/1.0"},
                  {"Cookie", "authToken=abc"},
                  {"host", "evil.example"},
                  {"sec-websocket-version", "8"},
                  {"UPGRADE", "h2c"}};
  // A clash with the handshake's own headers is not an error here; it is settled while the request
  // is built.
  ASSERT_FALSE(checkHeader(extra));
  EXPECT_EQ(buildUpgradeRequest(a, extra, "KEY"),
            "GET /webrtc/signaling/client?id=1 HTTP/1.1\r\n"
            "Host: kvm.local\r\n"
            "User-Agent: vantoric-relay/1.0\r\n"
            "Cookie: authToken=abc\r\n"
            "Upgrade: websocket\r\n"
            "Connection: Upgrade\r\n"
            "Sec-WebSocket-Key: KEY\r\n"
            "Sec-WebSocket-Version: 13\r\n\r\n");
}

// A line break inside a value would end its header and start another, so both CR LF and a bare LF
// are refused. The error names the header but leaves out the value, which may be a cookie. The
// last row shows that spaces, semicolons and quotes in a value stay allowed.
TEST(wsockUpgrade, headersThatWouldAddLinesAreRefused) {
  struct {
    Header h;
    std::string err;
  } cases[] = {
      {{{"Cookie", "a=b\r\nX-Injected: 1"}}, R"(websocket: invalid request header "Cookie")"},
      {{{"Cookie", "a=b\nc"}}, R"(websocket: invalid request header "Cookie")"},
      {{{"Bad Name", "v"}}, R"(websocket: invalid request header "Bad Name")"},
      {{{"", "v"}}, R"(websocket: invalid request header "")"},
      {{{"X-Ok", "any value; with=signs, and \"quotes\""}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(checkHeader(c.h).Text(), c.err);
  }
}

TEST(wsockUpgrade, answerHeadNeedsItsBlankLineAndKeepsWhatFollows) {
  const std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
      "Connection: keep-alive,\r\n Upgrade\r\n\r\n";
  // Every proper prefix of the head must ask for more: no error, and nothing consumed. This covers
  // cuts inside the status line, between CR and LF, and inside the folded header.
  for (size_t n = 0; n < head.size(); n++) {
    AnswerParse p = parseAnswer(head.substr(0, n));
    ASSERT_FALSE(p.err) << n;
    ASSERT_EQ(p.consumed, 0u) << n;
  }
  // A server may send its first frame together with the answer. consumed must stop right behind
  // the blank line, so that these four bytes are left to be read as a frame.
  AnswerParse p = parseAnswer(head + "\x82\x02hi");
  ASSERT_FALSE(p.err);
  EXPECT_EQ(p.consumed, head.size());
  EXPECT_EQ(p.answer.status, 101);
  EXPECT_EQ(headerGet(p.answer.header, "upgrade"), "websocket");
  EXPECT_TRUE(headerHas(p.answer.header, "Connection", "upgrade"));  // folded line joined

  EXPECT_EQ(parseAnswer("HTTP/1.1 101\n\n").answer.status, 101);  // bare LF, no reason
  // A complete head that is not HTTP is an error at once, not a request for more bytes.
  EXPECT_EQ(parseAnswer("SSH-2.0-OpenSSH_9.2\r\n\r\n").err.Text(),
            R"(websocket upgrade: malformed HTTP answer "SSH-2.0-OpenSSH_9.2")");
  EXPECT_EQ(parseAnswer("HTTP/1.1 101 OK\r\nno colon\r\n\r\n").err.Text(),
            R"(websocket upgrade: malformed HTTP header "no colon")");
  // The value alone has maxAnswerHead bytes and no blank line follows. Without the limit the
  // parser would go on asking for more as long as bytes came.
  std::string endless = "HTTP/1.1 101 OK\r\nX: " + std::string(maxAnswerHead, 'a');
  EXPECT_EQ(parseAnswer(endless).err.Text(), "websocket upgrade: the answer's header is too long");
}

TEST(wsockUpgrade, headerHasLooksAtEveryElementOfEveryLine) {
  // The match lies in the second line, whose name differs in case and whose element has blanks
  // around it. Elements are compared whole, so "upgraded" does not count as "upgrade".
  Header h = {{"Connection", "keep-alive"}, {"connection", " foo ,  UPGRADE "}};
  EXPECT_TRUE(headerHas(h, "Connection", "upgrade"));
  EXPECT_FALSE(headerHas(h, "Connection", "close"));
  EXPECT_FALSE(headerHas({{"Connection", "upgraded"}}, "Connection", "upgrade"));
}

// Frames as a server would send them.
std::vector<uint8_t> bytes(std::initializer_list<int> b) {
  std::vector<uint8_t> v;
  for (int x : b) v.push_back(static_cast<uint8_t>(x));
  return v;
}

TEST(wsockFrame, headerLimitsAndProtocolErrors) {
  const std::string control =
      "websocket protocol error: a control frame that is fragmented or "
      "longer than 125 bytes";
  // Three outcomes are told apart: an error; no error and not complete, which asks for more bytes;
  // and complete, where the header's fields count. size is the header's own length: 2 bytes, 4
  // with a 16-bit length, 10 with a 64-bit one. So 0x82 126 0x01 0x00 gives opcode 2, length 256
  // and size 4.
  struct {
    const char* name;
    std::vector<uint8_t> in;
    // The limit holds for data frames: a ping of 125 passes with a limit of 0. A negative limit
    // lets just empty frames through, and a 64-bit length with its top bit set must be too big,
    // where a signed comparison would take it for a negative number.
    int64_t limit;
    bool complete;
    std::string err;
    int opcode = 0;
    uint64_t length = 0;
    size_t size = 0;
  } cases[] = {
      {"empty", {}, 100, false, ""},
      {"one byte", bytes({0x82}), 100, false, ""},
      {"short binary", bytes({0x82, 0x05}), 100, true, "", 2, 5, 2},
      {"16-bit length waits", bytes({0x82, 126, 0x01}), 1000, false, ""},
      {"16-bit length", bytes({0x82, 126, 0x01, 0x00}), 1000, true, "", 2, 256, 4},
      {"64-bit length waits", bytes({0x82, 127, 0, 0, 0, 0, 0, 0, 1}), 1 << 20, false, ""},
      {"64-bit length", bytes({0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}), 1 << 20, true, "", 2, 65536,
       10},
      {"at the limit", bytes({0x81, 100}), 100, true, "", 1, 100, 2},
      {"past the limit", bytes({0x81, 101}), 100, false, "websocket message is too big"},
      {"negative limit", bytes({0x80, 1}), -5, false, "websocket message is too big"},
      {"negative limit, empty frame", bytes({0x80, 0}), -5, true, "", 0, 0, 2},
      {"top bit of 64-bit length", bytes({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0}), 1 << 20, false,
       "websocket message is too big"},
      {"reserved bit", bytes({0xc2, 0x01}), 100, false,
       "websocket protocol error: reserved bits set, and no extension was agreed"},
      {"reserved bit 3", bytes({0x92, 0x01}), 100, false,
       "websocket protocol error: reserved bits set, and no extension was agreed"},
      {"masked", bytes({0x82, 0x81}), 100, false,
       "websocket protocol error: a server frame is masked"},
      {"ping of 125", bytes({0x89, 125}), 0, true, "", 9, 125, 2},
      {"ping of 126", bytes({0x89, 126, 0, 126}), 1000, false, control},
      {"fragmented ping", bytes({0x09, 0x00}), 1000, false, control},
      {"close with 64-bit length", bytes({0x88, 127, 0x80, 0, 0, 0, 0, 0, 0, 0}), 1000, false,
       control},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FrameParse p = parseFrameHeader(c.in, c.limit);
    EXPECT_EQ(p.err.Text(), c.err);
    EXPECT_EQ(p.complete, c.complete);
    if (!c.complete) continue;
    EXPECT_EQ(p.h.opcode, c.opcode);
    EXPECT_EQ(p.h.length, c.length);
    EXPECT_EQ(p.h.size, c.size);
  }
  // The same ping as in the table, now also past the limit, still counts as a protocol error: the
  // rule for control frames is applied before the limit. The kind of error matters beside its
  // text, since the connection answers the two with different close codes.
  EXPECT_TRUE(parseFrameHeader(bytes({0x89, 126, 0, 126}), 0).err.Is(ErrProtocol));
  EXPECT_TRUE(parseFrameHeader(bytes({0x82, 2}), 1).err.Is(ErrTooBig));
}

TEST(wsockFrame, encodeMasksAndPicksTheShortestLength) {
  const uint8_t key[4] = {0x11, 0x22, 0x33, 0x44};
  // The lengths lie on both sides of each change of form: 125 is the last to fit the second byte,
  // 126 to 65535 take two more bytes, and 65536 takes eight. The 0x80 in the second byte is the
  // mask bit, which a client's frame must carry.
  struct {
    size_t n;
    std::vector<uint8_t> head;
  } cases[] = {
      {0, bytes({0x82, 0x80})},
      {125, bytes({0x82, 0x80 | 125})},
      {126, bytes({0x82, 0x80 | 126, 0x00, 0x7e})},
      {65535, bytes({0x82, 0x80 | 126, 0xff, 0xff})},
      {65536, bytes({0x82, 0x80 | 127, 0, 0, 0, 0, 0, 1, 0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<uint8_t> payload(c.n);
    // The bytes vary with their position, so a mask applied at the wrong offset would show.
    for (size_t i = 0; i < c.n; i++) payload[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> f = encodeFrame(opBinary, payload, key);
    // Checked with ASSERT because the comparisons below read up to this size. For 126 bytes it is
    // 4 of header, 4 of key and 126 of payload, 134 in all.
    ASSERT_EQ(f.size(), c.head.size() + 4 + c.n);
    EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), f.begin()));
    EXPECT_TRUE(std::equal(key, key + 4, f.begin() + c.head.size()));
    const uint8_t* masked = f.data() + c.head.size() + 4;
    // Applying the same XOR twice gives back the payload. ASSERT stops at the first wrong byte
    // instead of reporting up to 65536 of them.
    for (size_t i = 0; i < c.n; i++) ASSERT_EQ(masked[i] ^ key[i % 4], payload[i]) << i;
  }
}

}  // namespace
}  // namespace vantoric::wsock
