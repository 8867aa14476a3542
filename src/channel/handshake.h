// handshake.h: the relay's side of the three-frame handshake that opens every phone
// connection: ClientHello, ServerHello signed with the relay's identity, ClientAuth proving
// the phone's long-lived key. Both sides come out with AES-256-GCM keys and a transcript hash.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/stream.h"
#include "base/time.h"
#include "channel/identity.h"
#include "channel/session.h"

namespace vantoric::channel {

extern const base::Error ErrVersion;    // "not protocol version 1"
extern const base::Error ErrMalformed;  // "malformed handshake message"
extern const base::Error ErrSignature;  // "handshake signature does not verify"

// Runs the handshake on conn within limit (one deadline for reading and writing, cleared on
// success). On any error conn is closed before returning; a slow peer gets the stream's
// time-out error.
base::Result<std::unique_ptr<Session>> ServerHandshake(std::shared_ptr<base::Stream> conn,
                                                       const Identity& id, base::Duration limit);

// ECDSA P-256 over SHA-256 of msg, 64 bytes r ‖ s; verify is false for a bad point too.
base::Result<std::string> sign(const Identity& id, std::string_view msg);
bool verify(std::string_view pub, std::string_view msg, std::string_view sig);

}  // namespace vantoric::channel
