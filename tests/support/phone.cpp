// phone.cpp: a stand-in for the companion phone app in tests.
#include "support/phone.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "base/encoding.h"
#include "base/format.h"
#include "base/text.h"
#include "channel/code.h"

namespace vantoric::phone {

using base::Error;
using base::Result;
namespace crypto = channel;

namespace {

// Frames of the phone's own: 4-byte big-endian length, then the payload.
Error writeFrame(base::Stream& s, std::string_view payload) {
  std::string out;
  // The most significant byte goes first: 300 bytes give 00 00 01 2C. Header and payload go out in
  // a single Write.
  uint32_t n = uint32_t(payload.size());
  out += char(n >> 24);
  out += char(n >> 16);
  out += char(n >> 8);
  out += char(n);
  out += payload;
  return s.Write(out);
}

Result<std::string> readFrame(base::Stream& s) {
  uint8_t h[4];
  if (Error err = base::ReadFull(s, h, 4)) return {{}, err};
  size_t n = size_t(h[0]) << 24 | size_t(h[1]) << 16 | size_t(h[2]) << 8 | h[3];
  // Checked before the buffer is made, as four length bytes could otherwise ask for almost 4 GiB.
  if (n == 0 || n > 1048576) return {{}, Error::New("phone: bad frame length")};
  std::string p(n, '\0');
  if (Error err = base::ReadFull(s, reinterpret_cast<uint8_t*>(p.data()), n)) return {{}, err};
  return {p, {}};
}

// Nonce for counter n: 4 zero bytes, then n as 8 bytes big-endian.
std::string nonce(uint64_t n) {
  std::string out(4, '\0');
  // Counter 258 ends in the bytes 01 02.
  for (int shift = 56; shift >= 0; shift -= 8) out += char((n >> shift) & 0xff);
  return out;
}

// The keys passed in are 32-byte pieces of HKDF output.
crypto::AEAD aead(std::string_view key) { return crypto::AEAD::New(key).value; }

std::string must(Result<std::string> r) {
  // A failure here leaves the test nothing to go on with, so it ends the process instead of
  // returning an error.
  if (r.err) std::abort();
  return r.value;
}

// Starts the signed messages, the key derivation labels and the pairing proofs. The word added
// after it (" client", " data", " pair") keeps a value made for one purpose from serving another.
const std::string prefix = "vantoric relay 1";

}  // namespace

Key Key::New() {
  auto [k, err] = crypto::GenerateP256();
  if (err) std::abort();
  return {k, k.PublicPoint()};
}

std::string Key::PubText() const { return base::Base64RawURL(pub); }

Conn::Conn(std::shared_ptr<base::Stream> s, std::string relayKey, std::string th2,
           std::string sealKey, std::string openKey)
    : s_(std::move(s)),
      relayKey_(std::move(relayKey)),
      th2_(std::move(th2)),
      seal_(aead(sealKey)),
      open_(aead(openKey)) {}

Error Conn::Send(std::string_view plaintext) {
  // The nonce is not sent, so the other side has to infer it from the order of frames. The lock
  // therefore covers counting, sealing and writing together; two threads writing in swapped order
  // would produce frames that do not open.
  std::lock_guard lk(mu_);
  // The counter moves on even if the write fails, so no nonce is used twice by Send.
  std::string sealed = seal_.Seal(nonce(sendN_++), plaintext);
  return writeFrame(*s_, sealed);
}

// Neither seals nor counts, and takes no lock, so it must not overlap a Send on another thread.
Error Conn::SendRaw(std::string_view payload) { return writeFrame(*s_, payload); }

// Leaves sendN_ alone, so a test can build a frame with a repeated or skipped counter and pass it
// to SendRaw.
std::string Conn::SealAt(uint64_t n, std::string_view plaintext) const {
  return seal_.Seal(nonce(n), plaintext);
}

Result<std::string> Conn::Recv() {
  auto [f, err] = readFrame(*s_);
  if (err) return {{}, err};
  // recvN_ advances only after a frame opens; one that does not open leaves the expected counter
  // where it was.
  auto [p, oerr] = open_.Open(nonce(recvN_), f);
  if (oerr) return {{}, Error::New("phone: the relay's frame did not open")};
  recvN_++;
  return {p, {}};
}

// The long-term key only signs and identifies the phone; the key agreement uses a fresh pair for
// each handshake.
Handshake::Handshake(Key longTerm) : key_(std::move(longTerm)), eph_(Key::New()) {}

std::string Handshake::Hello() const { return std::string(1, '\x01') + eph_.pub; }

Error Handshake::ReadServerHello(std::string_view payload, std::string_view wantRelay) {
  // 211 is 1 version byte, a 65-byte point and 145 sealed bytes, which are the 129 checked below
  // (65 of key, 64 of signature) plus a 16-byte tag.
  if (payload.size() != 211 || payload[0] != 1) return Error::New("phone: bad ServerHello");
  std::string es(payload.substr(1, 65));
  auto [z, zerr] = crypto::ECDH(eph_.priv, es);
  if (zerr) return zerr;
  // Hashing both ephemeral points ties the derived keys and the signatures to this one exchange.
  th_ = crypto::SHA256(prefix + eph_.pub + es);
  std::string okm = must(crypto::HKDFSHA256(z, th_, prefix + " handshake", 64));
  // kc_ seals the phone's Auth and ks_ opens the relay's part, so both directions can use counter
  // 0 without sharing a key and nonce.
  kc_ = okm.substr(0, 32);
  ks_ = okm.substr(32, 32);
  auto [inner, oerr] = aead(ks_).Open(nonce(0), payload.substr(66));
  if (oerr || inner.size() != 129) return Error::New("phone: ServerHello does not open");
  std::string pr = inner.substr(0, 65), sig = inner.substr(65);
  if (!crypto::VerifyP256(pr, prefix + " server" + th_ + pr, sig)) {
    return Error::New("phone: the relay's signature does not verify");
  }
  // An empty wantRelay accepts whichever relay proved its key. The comparison comes after the
  // signature check, so a match means the relay holds that key.
  if (!wantRelay.empty() && pr != wantRelay) return Error::New("phone: not the relay meant");
  // Stored only once all checks have passed; AuthPlaintext and Finish depend on both values, so
  // they must follow a successful ReadServerHello.
  z_ = z;
  relayKey_ = pr;
  return {};
}

// The claimed key is separate from the signer so that a test can claim a key it does not sign
// with; Auth uses the same key for both.
std::string Handshake::AuthPlaintext(const Key& signer, std::string_view claimed) const {
  std::string msg = prefix + " client" + th_ + relayKey_ + std::string(claimed);
  return std::string(claimed) + must(crypto::SignP256(signer.priv, msg));
}

std::string Handshake::SealAuth(std::string_view plaintext) const {
  return aead(kc_).Seal(nonce(0), plaintext);
}

std::string Handshake::Auth() const { return SealAuth(AuthPlaintext(key_, key_.pub)); }

std::unique_ptr<Conn> Handshake::Finish(std::shared_ptr<base::Stream> s) const {
  // Adds both long-term keys to the transcript, so the data keys and every proof made over th2
  // depend on who the two sides are.
  std::string th2 = crypto::SHA256(th_ + relayKey_ + key_.pub);
  std::string okm = must(crypto::HKDFSHA256(z_, th2, prefix + " data", 64));
  // The phone seals with the first half and opens with the second.
  return std::make_unique<Conn>(std::move(s), relayKey_, th2, okm.substr(0, 32), okm.substr(32));
}

Result<std::unique_ptr<Conn>> Connect(std::shared_ptr<base::Stream> s, const Key& key,
                                      std::string_view wantRelay, base::Duration limit) {
  // One deadline covers the whole handshake, not each step.
  s->SetDeadline(base::MonoNow() + limit);
  Handshake h(key);
  if (Error err = writeFrame(*s, h.Hello())) return {{}, err};
  auto [sh, err] = readFrame(*s);
  if (err) return {{}, err};
  if (Error herr = h.ReadServerHello(sh, wantRelay)) return {{}, herr};
  if (Error werr = writeFrame(*s, h.Auth())) return {{}, werr};
  // Cleared so that the handshake's limit does not cut off later traffic. No answer to Auth is
  // awaited, so a relay that refuses the phone shows it only on later use of the connection.
  s->SetDeadline(base::MonoTime{});
  return {h.Finish(std::move(s)), {}};
}

std::string CodeProof(std::string_view code, std::string_view th2) {
  return base::Base64RawURL(crypto::HMACSHA256(code, prefix + " pair" + std::string(th2)));
}

bool CheckAnswerProof(std::string_view code, std::string_view th2, std::string_view proof) {
  // The label " paired" differs from CodeProof's " pair", so the phone's own proof sent back to it
  // does not pass as an answer.
  return proof ==
         base::Base64RawURL(crypto::HMACSHA256(code, prefix + " paired" + std::string(th2)));
}

std::string JoinSignature(const Key& admission, std::string_view th2) {
  return base::Base64RawURL(
      must(crypto::SignP256(admission.priv, prefix + " join" + std::string(th2))));
}

std::string WriterCertificate(const Key& owner, std::string_view admissionID,
                              std::string_view deviceKey) {
  // Unlike JoinSignature this covers no th2, so the certificate is not bound to one connection.
  std::string msg = prefix + " writer" + std::string(admissionID) + std::string(deviceKey);
  return base::Base64RawURL(must(crypto::SignP256(owner.priv, msg)));
}

std::string SealLogin(std::string_view sealPoint, std::string_view machine, std::string_view origin,
                      std::string_view user, std::string_view login) {
  // The fresh key makes k new for each call, which is what allows the fixed nonce below.
  Key eph = Key::New();
  std::string z = must(crypto::ECDH(eph.priv, sealPoint));
  std::string salt = crypto::SHA256(eph.pub + std::string(sealPoint));
  std::string k = must(crypto::HKDFSHA256(z, salt, prefix + " seal", 32));
  std::string ad = prefix + " seal";
  // The zero bytes keep the fields apart: "ab" with "c" must not give the same data as "a" with
  // "bc". None of this is sent; opening the login takes the same machine, origin and user.
  ad.push_back('\0');
  ad += machine;
  ad.push_back('\0');
  ad += origin;
  ad.push_back('\0');
  ad += user;
  std::string out(1, '\x01');
  out += eph.pub;
  out += aead(k).Seal(std::string(12, '\0'), login, ad);
  return base::Base64RawURL(out);
}

namespace {

constexpr std::string_view pairScheme = "vantoric-relay:";

Result<std::string> normalCode(std::string_view text) {
  std::string code;
  for (char c : text) {
    if (c == '-' || base::IsASCIISpace(c)) continue;
    // Upper case comes first because the look-alike letters are tested only as capitals:
    // "id3ry-dert4" becomes 1D3RYDERT4.
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    if (c == 'O') c = '0';
    if (c == 'I' || c == 'L') c = '1';
    if (channel::CodeAlphabet.find(c) == std::string_view::npos)
      return {{},
              base::Errorf("%q is not a pairing code: %q is none of its letters or digits", text,
                           std::string(1, c))};
    code += c;
  }
  // Counted without dashes and spaces, so the 11 characters of "1D3RY-DERT4" pass as 10.
  if (code.size() != 10)
    return {{},
            base::Errorf("%q is not a pairing code: it has 10 letters and digits, like "
                         "1D3RY-DERT4",
                         text)};
  return {code, {}};
}

// The fields of "vantoric-relay:?v=1&k=…&a=…&s=…"; fields it does not know are skipped.
Result<PairTarget> parsePairAddress(std::string_view text) {
  auto fail = [](std::string_view why) {
    return Result<PairTarget>{{}, base::Errorf("pairing address: %s", why)};
  };
  std::string_view q = text.substr(pairScheme.size());
  if (q.empty() || q[0] != '?') return fail("no '?' after vantoric-relay:");
  q.remove_prefix(1);
  std::string v, k, a, code;
  bool hasCode = false;
  while (!q.empty()) {
    std::string_view pair = q.substr(0, q.find('&'));
    // Also drops the '&'; min covers the last field, which has none after it.
    q.remove_prefix(std::min(q.size(), pair.size() + 1));
    size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = pair.substr(0, eq), value = pair.substr(eq + 1);
    if (name == "v") v = value;
    if (name == "k") k = value;
    if (name == "a") a = value;
    // hasCode tells a missing s from an empty one, which normalCode refuses for its length. A
    // repeated field keeps its last value.
    if (name == "s") code = value, hasCode = true;
  }
  // Checked after the loop, so fields may come in any order; a missing v fails here too.
  if (v != "1") return fail(base::Sprintf("version %q is not known", v));
  PairTarget t;
  auto [key, kerr] = base::DecodeBase64RawURL(k);
  if (kerr || !channel::ValidPoint(key)) return fail("k is not a relay key");
  t.relayKey = key;
  for (std::string_view rest = a; !rest.empty();) {
    std::string_view one = rest.substr(0, rest.find(','));
    rest.remove_prefix(std::min(rest.size(), one.size() + 1));
    // Empty entries are skipped, so "x,,y" gives two addresses.
    if (!one.empty()) t.addrs.emplace_back(one);
  }
  if (t.addrs.empty()) return fail("no address (a)");
  if (!hasCode) return fail("no code (s)");
  auto [c, cerr] = normalCode(code);
  if (cerr) return {{}, base::Errorf("pairing address: %w", cerr)};
  t.code = c;
  return {t, {}};
}

}  // namespace

Result<PairTarget> ParsePairText(std::string_view text) {
  text = base::Trim(text);
  // Only this copy is lowered, because the base64 key in the rest of the text is case-sensitive. A
  // text shorter than the scheme gives a shorter lead and is read as a bare code.
  std::string lead(text.substr(0, pairScheme.size()));
  for (char& c : lead)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  if (lead == pairScheme) return parsePairAddress(text);
  auto [code, err] = normalCode(text);
  if (err) return {{}, err};
  return {PairTarget{code, {}, {}}, {}};
}

}  // namespace vantoric::phone
