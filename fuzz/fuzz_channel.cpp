// fuzz_channel.cpp: the encrypted channel from the phone's side of the wire. The first byte
// chooses: 0  frames read one after another until the stream fails 1  a session receiving frames:
// pieces sealed by a real peer session, mixed with raw frames 2  the server handshake fed the rest
// as everything the phone sends 3  a sealed KVM login: machine, origin, user and text separated by
// zero bytes 4  a login sealed here, one byte of it changed: it opens to what was sealed, or not at
// all
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "base/time.h"
#include "channel/crypto.h"
#include "channel/handshake.h"
#include "channel/identity.h"
#include "channel/seal.h"
#include "channel/session.h"
#include "fuzz_stream.h"
#include "support/phone.h"

namespace vantoric::fuzz {
namespace {

const channel::Identity& identity() {
  static const channel::Identity id = channel::NewIdentity().value;
  return id;
}

const channel::PrivateKey& sealKey() {
  static const channel::PrivateKey k = channel::GenerateP256().value;
  return k;
}

void frames(std::string in) {
  BufferStream s(std::move(in), 7);
  for (;;) {
    auto [f, err] = channel::ReadFrame(s);
    if (err) return;
    if (f.empty() || f.size() > channel::MaxFrame) std::abort();
  }
}

void session(Input& in) {
  // A key of this run: raw frames cannot be copies of sealed ones learnt from earlier inputs.
  static const std::string k1 = channel::RandomBytes(32).value;
  // The peer seals with k1; what it writes is taken as frames for the receiving session.
  auto wire = std::make_shared<BufferStream>("");
  channel::Session peer(wire, "", "", k1, k1);
  std::string bytes;
  std::vector<std::string> sent;
  while (!in.empty()) {
    uint8_t kind = in.byte();
    std::string_view p = in.piece();
    if (kind & 1) {
      // A raw frame: header as given, which may lie about the length.
      bytes += p;
      continue;
    }
    if (p.empty()) continue;
    size_t before = wire->written().size();
    if (peer.Send(p)) std::abort();
    bytes += wire->written().substr(before);
    sent.emplace_back(p);
  }
  auto conn = std::make_shared<BufferStream>(bytes, 5);
  channel::Session s(conn, "", "", k1, k1);
  size_t got = 0;
  for (;;) {
    auto [plain, err] = s.Recv();
    if (err) break;
    // Raw frames never open under the key, so what opens is what was sealed, in order.
    if (got >= sent.size() || plain != sent[got]) std::abort();
    got++;
  }
}

void handshake(std::string_view rest) {
  auto conn = std::make_shared<BufferStream>(std::string(rest), 3);
  auto [sess, err] = channel::ServerHandshake(conn, identity(), base::Second);
  // The phone's proof signs a transcript holding the relay's fresh share: no input can pass.
  if (!err || sess) std::abort();
}

void openLogin(Input& in) {
  std::string machine(in.piece('\0')), origin(in.piece('\0')), user(in.piece('\0'));
  std::string text(in.rest());
  (void)channel::OpenLogin(sealKey(), machine, origin, user, text);
}

void sealedLogin(Input& in) {
  uint8_t at = in.byte(), to = in.byte();
  std::string machine(in.piece('\0')), origin(in.piece('\0')), user(in.piece('\0'));
  std::string login(in.rest());
  std::string sealed = phone::SealLogin(sealKey().PublicPoint(), machine, origin, user, login);
  std::string changed = sealed;
  if (!changed.empty()) changed[at % changed.size()] = char(to);
  auto [opened, err] = channel::OpenLogin(sealKey(), machine, origin, user, changed);
  if (changed == sealed) {
    if (err || opened != login) std::abort();
  } else if (!err && opened != login) {
    // A changed character that still decodes the same bytes (base64url's spare bits) opens
    // to the same login; anything else must not open.
    std::abort();
  }
}

}  // namespace
}  // namespace vantoric::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantoric::fuzz;
  Input in(data, size);
  switch (in.byte() % 5) {
    case 0:
      frames(std::string(in.rest()));
      break;
    case 1:
      session(in);
      break;
    case 2:
      handshake(in.rest());
      break;
    case 3:
      openLogin(in);
      break;
    case 4:
      sealedLogin(in);
      break;
  }
  return 0;
}
