// handshake.cpp: the relay's side of the three-frame handshake that opens every phone connection:
// ClientHello, ServerHello signed with the relay's identity, ClientAuth proving the phone's long-
// lived key.
#include "channel/handshake.h"

#include <chrono>

namespace vantoric::channel {

using base::Error;
using base::Result;

const Error ErrVersion = Error::New("not protocol version 1");
const Error ErrMalformed = Error::New("malformed handshake message");
const Error ErrSignature = Error::New("handshake signature does not verify");

namespace {

constexpr char version = 1;
constexpr std::string_view transcriptPrefix = "vantoric relay 1";
constexpr std::string_view handshakeLabel = "vantoric relay 1 handshake";
constexpr std::string_view dataLabel = "vantoric relay 1 data";
constexpr std::string_view serverContext = "vantoric relay 1 server";
constexpr std::string_view clientContext = "vantoric relay 1 client";

struct keyPair {
  std::string c2s, s2c;  // phone to relay, relay to phone
};

// Splits 64 bytes of HKDF output: the first half phone to relay, the second relay to phone.
Result<keyPair> deriveKeys(std::string_view z, std::string_view salt, std::string_view label) {
  auto [okm, err] = HKDFSHA256(z, salt, label, 64);
  if (err) return {{}, err};
  return {{okm.substr(0, 32), okm.substr(32)}, {}};
}

// th = SHA-256(prefix ‖ E_c ‖ E_s) and the handshake keys from Z salted with it.
Result<keyPair> handshakeKeys(std::string_view z, std::string_view ec, std::string_view es,
                              std::string* th) {
  *th = SHA256(std::string(transcriptPrefix) + std::string(ec) + std::string(es));
  return deriveKeys(z, *th, handshakeLabel);
}

// th2 = SHA-256(th ‖ P_r ‖ P_c) and the data keys from Z salted with it.
Result<keyPair> dataKeys(std::string_view z, std::string_view th, std::string_view pr,
                         std::string_view pc, std::string* th2) {
  *th2 = SHA256(std::string(th) + std::string(pr) + std::string(pc));
  return deriveKeys(z, *th2, dataLabel);
}

// ServerHello payload:
//   byte 0       version 1
//   bytes 1..65  E_s, the relay's ephemeral point
//   bytes 66..   AES-256-GCM under K_s, nonce 0, of P_r (65) ‖ signature (64), 145 bytes
Result<std::string> buildServerHello(const Identity& id, std::string_view es, std::string_view th,
                                     const AEAD& ks) {
  auto [sig, err] = sign(id, std::string(serverContext) + std::string(th) + id.Public());
  if (err) return {{}, err};
  std::string out(1, version);
  out += es;
  out += ks.Seal(CounterNonce(0), id.Public() + sig);
  return {std::move(out), {}};
}

// Opens ClientAuth (P_c ‖ signature, sealed under K_c, nonce 0) and checks the signature
// over the client context, th, P_r and P_c. Returns P_c.
Result<std::string> openClientAuth(std::string_view payload, const AEAD& kc, std::string_view th,
                                   std::string_view pr) {
  auto [plain, err] = kc.Open(CounterNonce(0), payload);
  if (err || plain.size() != 129) return {{}, ErrMalformed};
  std::string pc = plain.substr(0, 65);
  std::string msg = std::string(clientContext) + std::string(th) + std::string(pr) + pc;
  if (!verify(pc, msg, std::string_view(plain).substr(65))) return {{}, ErrSignature};
  return {pc, {}};
}

Result<std::unique_ptr<Session>> handshake(const std::shared_ptr<base::Stream>& conn,
                                           const Identity& id) {
  auto [hello, err] = ReadFrame(*conn);
  if (err) return {{}, err};
  if (hello[0] != version) return {{}, ErrVersion};
  if (hello.size() != 66) return {{}, ErrMalformed};
  const std::string_view ec = std::string_view(hello).substr(1);

  auto [eph, gerr] = GenerateP256();
  if (gerr) return {{}, gerr};
  // The ECDH checks that E_c lies on the curve.
  auto [z, zerr] = ECDH(eph, ec);
  if (zerr) return {{}, ErrMalformed};
  const std::string& es = eph.PublicPoint();

  std::string th;
  auto [hk, kerr] = handshakeKeys(z, ec, es, &th);
  if (kerr) return {{}, kerr};
  auto kc = AEAD::New(hk.c2s).value, ks = AEAD::New(hk.s2c).value;

  auto [sh, serr] = buildServerHello(id, es, th, ks);
  if (serr) return {{}, serr};
  if (Error werr = WriteFrame(*conn, sh)) return {{}, werr};

  auto [auth, aerr] = ReadFrame(*conn);
  if (aerr) return {{}, aerr};
  auto [pc, perr] = openClientAuth(auth, kc, th, id.Public());
  if (perr) return {{}, perr};

  std::string th2;
  auto [dk, derr] = dataKeys(z, th, id.Public(), pc, &th2);
  if (derr) return {{}, derr};
  return {std::make_unique<Session>(conn, pc, th2, dk.s2c, dk.c2s), {}};
}

}  // namespace

Result<std::string> sign(const Identity& id, std::string_view msg) {
  return SignP256(id.Key(), msg);
}

bool verify(std::string_view pub, std::string_view msg, std::string_view sig) {
  return VerifyP256(pub, msg, sig);
}

Result<std::unique_ptr<Session>> ServerHandshake(std::shared_ptr<base::Stream> conn,
                                                 const Identity& id, base::Duration limit) {
  conn->SetDeadline(base::MonoNow() + limit);
  auto res = handshake(conn, id);
  if (res.err) {
    conn->Close();
    return res;
  }
  conn->SetDeadline(base::MonoTime{});
  return res;
}

}  // namespace vantoric::channel
