// tls.h: TLS client connections layered over any base::Stream, so deadlines, Close and the
// in-memory pipe work the same with and without TLS.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/stream.h"
#include "wsock/wsock.h"

namespace vantoric::wsock {

// Runs the TLS handshake over raw (its deadlines bound it) and returns the encrypted stream,
// which owns raw. hostname is the server name to check unless cfg names another. Reads are for
// one thread at a time; writes and Close may come from any thread.
base::Result<std::unique_ptr<base::Stream>> clientTLS(std::shared_ptr<base::Stream> raw,
                                                      const TLSConfig& cfg,
                                                      const std::string& hostname);

}  // namespace vantoric::wsock
