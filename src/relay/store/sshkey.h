// sshkey.h: SSH keys as text: the relay's own key (made with OpenSSL, written in the OpenSSH
// private-key format ourselves, since the SSH library cannot write a comment, read back with the
// SSH library), the host-key lines of the home and the phones' key lines.
#pragma once

#include <libssh/libssh.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// A host key the machine may present: its type and its wire form.
struct pinKey {
  std::string type;  // e.g. "ssh-ed25519"
  std::string blob;  // the wire form, base64-encoded
};
// Parses an authorized-keys line (optional options, key type, base64 key, optional comment)
// into a key the SSH library can check; nullopt otherwise.
std::optional<pinKey> parsePinLine(std::string_view line);

// Accepts a phone's key line: at most 2048 bytes, "<type> <base64>" with nothing else, the
// type one of ssh-ed25519, ecdsa-sha2-nistp256/384/521 or ssh-rsa, and the base64 (standard,
// padded) the canonical encoding of a key of that type. Returns the line as given, or nullopt.
std::optional<std::string> parseSSHKeyLine(std::string_view line);

// "SHA256:" and the unpadded base64 of the key's SHA-256, as ssh-keygen -l shows it; empty
// when parseSSHKeyLine refuses the line.
std::string sshFingerprint(std::string_view line);

// A loaded public key's type name as key lines write it ("ecdsa-sha2-nistp256", not "ecdsa");
// empty when the SSH library has none.
std::string sshKeyType(ssh_key k);
// The key's wire form, as its base64 (one-to-one with the bytes, and what the library gives).
std::optional<std::string> sshKeyBlob(ssh_key k);
// The key's fingerprint as sshFingerprint gives it; empty when it cannot be made.
std::string sshKeyFingerprint(ssh_key k);

}  // namespace vantoric
