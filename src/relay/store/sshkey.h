// sshkey.h: the relay's own SSH key: made with OpenSSL, written in the OpenSSH private-key
// format ourselves (the SSH library cannot write a comment), read back with the SSH library.
#pragma once

#include <libssh/libssh.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace vantoric {

// A loaded private key; the SSH library's key, freed with the last copy.
using sshSigner = std::shared_ptr<ssh_key_struct>;

// A fresh Ed25519 key in the OpenSSH private-key format (unencrypted, PEM armour, base64 in
// lines of 70) with the given comment.
base::Result<std::string> newEd25519PEM(const std::string& comment);
// Parses an OpenSSH (or PEM) private key.
base::Result<sshSigner> parseSSHPrivateKey(const std::string& pem);
// "<type> <base64 blob>" of the key's public half.
base::Result<std::string> sshPublicKeyText(const sshSigner& key);
// The authorized-keys line: type, blob and " vantoric-relay@" with the host.
std::string sshPublicLine(const sshSigner& key, const std::string& host);

}  // namespace vantoric
