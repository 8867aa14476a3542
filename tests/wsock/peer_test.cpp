// peer_test.cpp: the client against an independent WebSocket server: Python's websockets library,
// over ws and over wss with a certificate from a test CA made here.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <map>
#include <thread>

#include "support/child_process.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "wsock/wsock.h"

namespace vantoric::wsock {
namespace {

using namespace std::chrono_literals;

// Routes: /echo echoes every message in its kind; /headers sends the request's headers as one
// text ("name: value" lines); /ping pings with "hello" and, once the pong is in, sends "pong
// seen"; /close closes with 1001; /send?n=N sends N bytes; /flood sends messages until the
// connection closes; /three sends "1", "2" and "3". After each connection the server prints
// "closed" and the close code the client sent.
const char* serverScript = R"py(
import asyncio, ssl, sys, websockets

async def handler(ws, path):
    try:
        if path == "/echo":
            async for m in ws:
                await ws.send(m)
        elif path == "/headers":
            await ws.send("\n".join(k + ": " + v for k, v in ws.request_headers.raw_items()))
            await ws.wait_closed()
        elif path == "/ping":
            await (await ws.ping(b"hello"))
            await ws.send("pong seen")
            await ws.wait_closed()
        elif path == "/close":
            await ws.close(1001, "going away")
        elif path.startswith("/send?n="):
            await ws.send(b"x" * int(path[8:]))
            await ws.wait_closed()
        elif path == "/three":
            for m in (b"1", b"2", b"3"):
                await ws.send(m)
            await ws.wait_closed()
        elif path == "/flood":
            while True:
                await ws.send(b"x" * 4096)
                await asyncio.sleep(0)  # lets the close in; send alone may never yield
    except websockets.ConnectionClosed:
        pass
    await ws.wait_closed()
    print("closed", ws.close_code, flush=True)

async def main():
    ctx = None
    if len(sys.argv) > 2:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    async with websockets.serve(handler, "127.0.0.1", 0, ssl=ctx, max_size=8 << 20,
                                ping_interval=None, compression=None) as server:
        print(server.sockets[0].getsockname()[1], flush=True)
        await asyncio.Future()

asyncio.run(main())
)py";

// A test CA and a server certificate for the name localhost only.
struct testCerts {
  // Must stay the first member: members are initialized in the order of declaration, and the paths
  // below are built from dir.
  testing::TempDir dir;
  std::string ca = dir.file("ca.pem"), cert = dir.file("server.pem"), key = dir.file("server.key");
  std::string fingerprint;  // SHA-256 of the server certificate, lower-case hex

  testCerts() {
    auto run = [](std::vector<std::string> argv) {
      auto r = testing::runProgram(argv);
      EXPECT_EQ(r.code, 0) << r.err;
      return r.out;
    };
    testing::writeFile(dir.file("ext.cnf"), "subjectAltName=DNS:localhost\n");
    run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
         "-nodes", "-keyout", dir.file("ca.key"), "-out", ca, "-days", "2", "-subj",
         "/CN=vantoric test CA"});
    run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", key, "-out", dir.file("server.csr"), "-subj", "/CN=localhost"});
    run({"openssl", "x509", "-req", "-in", dir.file("server.csr"), "-CA", ca, "-CAkey",
         dir.file("ca.key"), "-CAcreateserial", "-out", cert, "-days", "2", "-extfile",
         dir.file("ext.cnf")});
    std::string out = run({"openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"});
    // openssl prints a label, "=" and the digest as pairs like AB:CD. The label has letters that
    // pass for hex digits too, so it is cut off first; then the colons are dropped and AB:CD
    // becomes abcd, the form that the pin check in certificateChecks builds.
    for (char ch : out.substr(out.find('=') + 1)) {
      if (std::isxdigit(static_cast<unsigned char>(ch))) fingerprint += std::tolower(ch);
    }
  }
};

// The Python server as a child process, stopped by its pid.
class pyServer {
 public:
  explicit pyServer(const testCerts* certs = nullptr)
      : proc_(args(dir_, certs), {.mergeErr = false}) {
    port_ = line();
  }

  const std::string& port() const { return port_; }
  std::string url(const std::string& scheme, const std::string& host, const std::string& path) {
    return scheme + "://" + host + ":" + port_ + path;
  }

  // The next line the server printed; empty when it ended or stayed silent for a minute, which
  // only a broken test sees.
  std::string line() { return proc_.line(std::chrono::seconds(60)); }

 private:
  static std::vector<std::string> args(const testing::TempDir& dir, const testCerts* certs) {
    testing::writeFile(dir.file("server.py"), serverScript);
    std::vector<std::string> a = {"/usr/bin/python3", dir.file("server.py")};
    if (certs) {
      a.push_back(certs->cert);
      a.push_back(certs->key);
    }
    return a;
  }

  testing::TempDir dir_;
  testing::ChildProcess proc_;
  std::string port_;
};

std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  // i * 31 alone would repeat every 256 bytes; the added i >> 8 shifts each block, so byte 0 is 0
  // and byte 256 is 1. An echo with blocks swapped or lost therefore does not compare equal.
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(i * 31 + (i >> 8));
  return v;
}

TEST(wsockPeer, echoesEveryFrameLengthUpToTheLimitOverWsAndWss) {
  testCerts certs;
  pyServer plain, secure(&certs);
  struct {
    std::string url;
    TLSConfig tls;
  } ends[] = {
      {plain.url("ws", "127.0.0.1", "/echo"), {}},
      {secure.url("wss", "localhost", "/echo"), {.rootsFile = certs.ca}},
  };
  for (const auto& e : ends) {
    SCOPED_TRACE(e.url);
    auto [conn, err] = Dial({}, e.url, {.tls = e.tls});
    ASSERT_FALSE(err) << err.Text();
    // Both sides of each change in the length form: 125 is the last that fits seven bits, 126 and
    // 65535 bound the 16-bit form, and 65536 needs 64 bits. 1 << 20 is exactly the default limit,
    // which must still pass; the server itself allows 8 MiB.
    for (size_t n : {0, 1, 125, 126, 65535, 65536, 1 << 20}) {
      SCOPED_TRACE(n);
      ASSERT_FALSE(conn->WriteMessage(pattern(n)));
      auto [m, rerr] = conn->ReadMessage();
      ASSERT_FALSE(rerr) << rerr.Text();
      EXPECT_TRUE(m == pattern(n));
    }
    ASSERT_FALSE(conn->WriteText("héllo"));
    auto [m, rerr] = conn->ReadAny();
    ASSERT_FALSE(rerr);
    EXPECT_TRUE(m.text);
    EXPECT_EQ(std::string(m.data.begin(), m.data.end()), "héllo");
    // The same text through ReadMessage is refused, and the server hears 1003.
    ASSERT_FALSE(conn->WriteText("binary only"));
    EXPECT_TRUE(conn->ReadMessage().err.Is(ErrTextNotAllowed));
  }
  // 1003 shows that the refused read closed the connection; an ordinary end of conn would have
  // left 1000 here.
  EXPECT_EQ(plain.line(), "closed 1003");
  EXPECT_EQ(secure.line(), "closed 1003");
}

TEST(wsockPeer, messageOverTheLimitClosesWith1009) {
  pyServer srv;
  for (int64_t max : {0, 65536}) {
    // A max of 0 stands for the default of 1 MiB. The server is asked for limit + 1 bytes, the
    // smallest message that must be refused.
    int64_t limit = max == 0 ? 1 << 20 : max;
    SCOPED_TRACE(limit);
    auto [conn, err] =
        Dial({}, srv.url("ws", "127.0.0.1", "/send?n=" + std::to_string(limit + 1)), {.max = max});
    ASSERT_FALSE(err) << err.Text();
    auto [m, rerr] = conn->ReadMessage();
    EXPECT_TRUE(rerr.Is(ErrTooBig)) << rerr.Text();
    // Read while conn is still in scope, so the failed read itself must have sent the 1009. It
    // also uses up this connection's line before the next round.
    EXPECT_EQ(srv.line(), "closed 1009");
  }
}

TEST(wsockPeer, answersServerPingsAndEchoesItsClose) {
  pyServer srv;
  {
    auto [conn, err] = Dial({}, srv.url("ws", "127.0.0.1", "/ping"));
    ASSERT_FALSE(err) << err.Text();
    // The server sends its text after the pong has come in, so this one call has to answer the
    // ping on its way to the message.
    auto [m, rerr] = conn->ReadAny();
    ASSERT_FALSE(rerr) << rerr.Text();
    EXPECT_EQ(std::string(m.data.begin(), m.data.end()), "pong seen");
  }
  EXPECT_EQ(srv.line(), "closed 1000");

  auto [conn, err] = Dial({}, srv.url("ws", "127.0.0.1", "/close"));
  ASSERT_FALSE(err) << err.Text();
  auto [m, rerr] = conn->ReadAny();
  EXPECT_EQ(rerr.Text(), "websocket closed by the peer (code 1001)");
  ASSERT_NE(rerr.As<CloseError>(), nullptr);
  EXPECT_EQ(rerr.As<CloseError>()->Code, 1001);
  EXPECT_EQ(srv.line(), "closed 1001");
}

// Closing while the server still sends: the close frame must be read before the connection
// goes, or the server's end is reset and it sees no code (1006).
TEST(wsockPeer, closingWhileTheServerSendsStillGivesItsCode) {
  pyServer srv;
  for (int round = 0; round < 50; round++) {
    SCOPED_TRACE(round);
    auto [conn, err] = Dial({}, srv.url("ws", "127.0.0.1", "/flood"));
    ASSERT_FALSE(err) << err.Text();
    ASSERT_FALSE(conn->ReadMessage().err);
    EXPECT_FALSE(conn->Close());
    conn.reset();
    EXPECT_EQ(srv.line(), "closed 1000");
  }
}

// Messages the server sent before it saw the close still reach reads after Close.
TEST(wsockPeer, readsAfterCloseGetWhatCameBeforeTheServersClose) {
  pyServer srv;
  auto [conn, err] = Dial({}, srv.url("ws", "127.0.0.1", "/three"));
  ASSERT_FALSE(err) << err.Text();
  auto text = [&] {
    auto [m, rerr] = conn->ReadMessage();
    return rerr ? rerr.Text() : std::string(m.begin(), m.end());
  };
  EXPECT_EQ(text(), "1");
  EXPECT_FALSE(conn->Close());
  EXPECT_EQ(text(), "2");
  EXPECT_EQ(text(), "3");
  EXPECT_TRUE(conn->ReadMessage().err.Is(base::ErrClosed));
  EXPECT_EQ(srv.line(), "closed 1000");
}

TEST(wsockPeer, serverSeesTheExtraHeadersButOurUpgradeOnes) {
  pyServer srv;
  auto [conn, err] = Dial({}, srv.url("ws", "127.0.0.1", "/headers"),
                          {.header = {{"User-Agent", "vantoric-relay/test"},
                                      {"Cookie", "authToken=abc"},
                                      {"Sec-WebSocket-Version", "8"}}});
  ASSERT_FALSE(err) << err.Text();
  auto [m, rerr] = conn->ReadAny();
  ASSERT_FALSE(rerr) << rerr.Text();
  // A multimap keeps repeated headers: had the client sent the caller's version 8 next to its own
  // 13, the count below would be 2.
  std::multimap<std::string, std::string> seen;
  std::string text(m.data.begin(), m.data.end());
  for (size_t at = 0; at < text.size();) {
    // The last line has no newline, so its end is the end of the text; at then moves past the size
    // and the loop stops.
    auto nl = std::min(text.find('\n', at), text.size());
    std::string l = text.substr(at, nl - at);
    auto colon = l.find(": ");
    seen.emplace(l.substr(0, colon), l.substr(colon + 2));
    at = nl + 1;
  }
  EXPECT_EQ(seen.count("Sec-WebSocket-Version"), 1u);
  EXPECT_EQ(seen.find("Sec-WebSocket-Version")->second, "13");
  EXPECT_EQ(seen.find("Cookie")->second, "authToken=abc");
  EXPECT_EQ(seen.find("User-Agent")->second, "vantoric-relay/test");
  EXPECT_EQ(seen.find("Host")->second, "127.0.0.1:" + srv.port());
}

// Writes from several threads while this one reads the echoes; every message must come back
// whole.
void writeFromManyThreads(Conn& c) {
  Conn* conn = &c;
  constexpr int writers = 4, each = 50;
  std::vector<std::string> sent;
  {
    std::vector<std::jthread> ts;
    for (int w = 0; w < writers; w++) {
      ts.emplace_back([&, w] {
        for (int i = 0; i < each; i++) {
          // Sizes that cross the 7-, 16- and 64-bit length forms.
          std::string s(static_cast<size_t>((i * 997) % 70000), static_cast<char>('a' + w));
          // For i = 3 and w = 1 this gives 2991 times "b" and then "3". For i = 0 the run of
          // letters is empty and all four writers send just "0", so the comparison at the end has
          // to count equal messages.
          s += std::to_string(i);
          EXPECT_FALSE(conn->WriteMessage({reinterpret_cast<const uint8_t*>(s.data()), s.size()}));
        }
      });
    }
    for (int w = 0; w < writers; w++) {
      for (int i = 0; i < each; i++) {
        std::string s(static_cast<size_t>((i * 997) % 70000), static_cast<char>('a' + w));
        sent.push_back(s + std::to_string(i));
      }
    }
  }
  std::vector<std::string> got;
  for (int i = 0; i < writers * each; i++) {
    auto [m, rerr] = conn->ReadMessage();
    ASSERT_FALSE(rerr) << rerr.Text();
    got.emplace_back(m.begin(), m.end());
  }
  // The order in which the threads get to write is open, so both lists are sorted and compared by
  // content. A frame mixed with another would change a message or break the framing.
  std::sort(sent.begin(), sent.end());
  std::sort(got.begin(), got.end());
  EXPECT_TRUE(got == sent);
}

TEST(wsockPeer, manyWritersNeverInterleaveFrames) {
  testCerts certs;
  pyServer plain, secure(&certs);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    auto [conn, err] =
        tls ? Dial({}, secure.url("wss", "localhost", "/echo"), {.tls = {.rootsFile = certs.ca}})
            : Dial({}, plain.url("ws", "127.0.0.1", "/echo"));
    ASSERT_FALSE(err) << err.Text();
    writeFromManyThreads(*conn);
  }
}

TEST(wsockPeer, certificateChecks) {
  testCerts certs;
  pyServer srv(&certs);
  int calls = 0;
  // What a pinning caller does: accept the chain when it verifies, else the leaf's pin.
  auto pinned = [&](std::string pin) {
    // pin is copied, since the returned check outlives the call; calls is shared by reference to
    // count the runs over all cases. The check looks at the SHA-256 of the server's own
    // certificate and at nothing else, neither chain nor name.
    return [&calls, pin](X509_STORE_CTX* sctx) {
      calls++;
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int n = 0;
      X509_digest(X509_STORE_CTX_get0_cert(sctx), EVP_sha256(), md, &n);
      std::string hex;
      for (unsigned i = 0; i < n; i++) {
        hex += "0123456789abcdef"[md[i] >> 4];
        hex += "0123456789abcdef"[md[i] & 15];
      }
      return hex == pin;
    };
  };
  struct {
    const char* name;
    std::string host;
    TLSConfig tls;
    std::string err;  // a part of the error; empty: it connects
  } cases[] = {
      {"test CA and its name", "localhost", {.rootsFile = certs.ca}, ""},
      {"system roots only", "localhost", {}, "certificate verify failed"},
      {"address not in the certificate",
       "127.0.0.1",
       {.rootsFile = certs.ca},
       "certificate verify failed: IP address mismatch"},
      {"server name given for an address",
       "127.0.0.1",
       {.serverName = "localhost", .rootsFile = certs.ca},
       ""},
      {"wrong server name",
       "localhost",
       {.serverName = "other.example", .rootsFile = certs.ca},
       "certificate verify failed: hostname mismatch"},
      {"custom check pins the certificate",
       "127.0.0.1",
       {.verifyCert = pinned(certs.fingerprint)},
       ""},
      {"custom check refuses",
       "localhost",
       {.rootsFile = certs.ca, .verifyCert = pinned(std::string(64, '0'))},
       "certificate verify failed: application verification failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [conn, err] = Dial({}, srv.url("wss", c.host, "/echo"), {.tls = c.tls});
    if (c.err.empty()) {
      ASSERT_FALSE(err) << err.Text();
      // A full round trip, so that a case counts as connected when data passes both ways, not just
      // when Dial returns.
      ASSERT_FALSE(conn->WriteText("ok"));
      EXPECT_FALSE(conn->ReadAny().err);
    } else {
      EXPECT_NE(err.Text().find(c.err), std::string::npos) << err.Text();
    }
  }
  // Two cases bring a verifyCert, and each handshake must run it exactly once.
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace vantoric::wsock
