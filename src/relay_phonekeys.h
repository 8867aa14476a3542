// relay_phonekeys.h: the phones' SSH keys that the relay writes into the machines'
// authorized_keys: which key lines it accepts, and how it shows a key to people.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantoric {

// Accepts a phone's key line: at most 2048 bytes, "<type> <base64>" with nothing else, the
// type one of ssh-ed25519, ecdsa-sha2-nistp256/384/521 or ssh-rsa, and the base64 (standard,
// padded) the canonical encoding of a key of that type. Returns the line as given, or nullopt.
std::optional<std::string> parseSSHKeyLine(std::string_view line);

// "SHA256:" and the unpadded base64 of the key's SHA-256, as ssh-keygen -l shows it; empty
// when parseSSHKeyLine refuses the line.
std::string sshFingerprint(std::string_view line);

}  // namespace vantoric
