// phone.h: a stand-in for the companion phone app in tests. It holds its own long-lived
// P-256 key and speaks the phone's side of the channel over any base::Stream: the client
// handshake, sealed and counted frames, code proofs, join signatures, writer certificates and
// sealed KVM logins. Built from the wire formats alone, apart from the relay's code, so that a
// mistake on one side does not hide behind the same mistake on the other.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/stream.h"
#include "base/time.h"
#include "channel/crypto.h"

namespace vantoric::phone {

using channel::PrivateKey;

// A P-256 key pair the way a phone holds one.
struct Key {
  PrivateKey priv;
  std::string pub;              // 65-byte uncompressed point
  static Key New();             // aborts if the random source fails
  std::string PubText() const;  // unpadded base64url, as sent in JSON
};

// One connection after the handshake, from the phone's end.
class Conn {
 public:
  Conn(std::shared_ptr<base::Stream> s, std::string relayKey, std::string th2, std::string sealKey,
       std::string openKey);
  // Sends one sealed frame; safe from several threads.
  base::Error Send(std::string_view plaintext);
  // Sends a frame's payload exactly as given, without sealing or counting.
  base::Error SendRaw(std::string_view payload);
  base::Result<std::string> Recv();
  // Seals plaintext with counter n without sending it or moving the counter.
  std::string SealAt(uint64_t n, std::string_view plaintext) const;
  void Close() { s_->Close(); }

  base::Stream& Stream() { return *s_; }
  const std::string& RelayKey() const { return relayKey_; }  // P_r as proved by the relay
  const std::string& TH2() const { return th2_; }

 private:
  std::shared_ptr<base::Stream> s_;
  std::string relayKey_, th2_;
  channel::AEAD seal_, open_;
  std::mutex mu_;  // guards sendN_ and frame order
  uint64_t sendN_ = 0, recvN_ = 0;
};

// The client handshake step by step, so tests can bend any message.
class Handshake {
 public:
  explicit Handshake(Key longTerm);
  // ClientHello: version 1 ‖ E_c (66 bytes).
  std::string Hello() const;
  const Key& Ephemeral() const { return eph_; }
  // Checks ServerHello (version, E_s, the sealed P_r and its signature over the server
  // context ‖ th ‖ P_r) and derives the handshake keys. wantRelay, when not empty, must equal
  // P_r. Errors are the stand-in's own texts.
  base::Error ReadServerHello(std::string_view payload, std::string_view wantRelay = {});
  // ClientAuth: P_c ‖ signature over client context ‖ th ‖ P_r ‖ P_c, sealed under K_c.
  std::string Auth() const;
  // Seals any plaintext under K_c with nonce 0, for malformed ClientAuth messages.
  std::string SealAuth(std::string_view plaintext) const;
  // Signs the ClientAuth message for claimed with signer (who may differ from claimed).
  std::string AuthPlaintext(const Key& signer, std::string_view claimed) const;
  // The data-phase connection over s, after ClientAuth was sent.
  std::unique_ptr<Conn> Finish(std::shared_ptr<base::Stream> s) const;
  const std::string& RelayKey() const { return relayKey_; }

 private:
  Key key_, eph_;
  std::string relayKey_, z_, th_, kc_, ks_;
};

// The whole client handshake on s within limit; wantRelay as in ReadServerHello.
base::Result<std::unique_ptr<Conn>> Connect(std::shared_ptr<base::Stream> s, const Key& key,
                                            std::string_view wantRelay = {},
                                            base::Duration limit = 10 * base::Second);

// The phone's code proof, and the check of the relay's answer proof.
std::string CodeProof(std::string_view code, std::string_view th2);
bool CheckAnswerProof(std::string_view code, std::string_view th2, std::string_view proof);
// Join signature by the admission key over th2; unpadded base64url.
std::string JoinSignature(const Key& admission, std::string_view th2);
// Certificate by the owner key for deviceKey under admissionID; unpadded base64url.
std::string WriterCertificate(const Key& owner, std::string_view admissionID,
                              std::string_view deviceKey);
// A KVM login sealed to the relay's seal point for machine, origin and user.
std::string SealLogin(std::string_view sealPoint, std::string_view machine, std::string_view origin,
                      std::string_view user, std::string_view login);

// What a person hands the phone to pair with, as copied from `relay pair`'s screen.
struct PairTarget {
  std::string code;                // as the relay stores it: 10 characters of the code alphabet
  std::string relayKey;            // from a pairing address: the relay's 65-byte key; else empty
  std::vector<std::string> addrs;  // from a pairing address: where the relay listens; else none
};
// Reads the code as shown ("1D3RY-DERT4"), in either case, with white space around it or
// between its halves, or the whole pairing address of the QR code
// ("vantoric-relay:?v=1&k=KEY&a=ADDR,ADDR&s=CODE"). O is read as 0, and I and L as 1: the
// alphabet leaves them out for looking like those digits. Anything else is an error, so a text
// that cannot be the code never reaches the relay to cost a try.
base::Result<PairTarget> ParsePairText(std::string_view text);

}  // namespace vantoric::phone
