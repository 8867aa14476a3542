#include "relay_phonekeys.h"

#include <libssh/libssh.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/encoding.h"

namespace vantoric {

namespace {

constexpr size_t maxKeyLine = 2048;

// Checked before the SSH library sees the line: it also takes types (security keys, for one)
// that the machines' sshd may treat differently.
constexpr std::array<std::string_view, 5> keyTypes = {
    "ssh-ed25519", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "ssh-rsa"};

using keyPtr = std::unique_ptr<ssh_key_struct, decltype(&ssh_key_free)>;

// The key of a line that parseSSHKeyLine accepts, or null.
keyPtr parseKey(std::string_view line) {
  keyPtr none(nullptr, ssh_key_free);
  if (line.size() > maxKeyLine) return none;
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return none;
  std::string type(line.substr(0, sp));
  std::string b64(line.substr(sp + 1));
  if (std::find(keyTypes.begin(), keyTypes.end(), type) == keyTypes.end()) return none;
  // Our decoder refuses everything but canonical padded standard base64, so other spaces,
  // a comment or a line break after the key fail here.
  if (auto [blob, err] = base::DecodeBase64Std(b64); err || blob.empty()) return none;
  ssh_key k = nullptr;
  if (ssh_pki_import_pubkey_base64(b64.c_str(), ssh_key_type_from_name(type.c_str()), &k) !=
          SSH_OK ||
      k == nullptr)
    return none;
  keyPtr key(k, ssh_key_free);
  enum ssh_keytypes_e kt = ssh_key_type(k);
  const char* own = nullptr;
  if (kt == SSH_KEYTYPE_ECDSA_P256 || kt == SSH_KEYTYPE_ECDSA_P384 || kt == SSH_KEYTYPE_ECDSA_P521)
    own = ssh_pki_key_ecdsa_name(k);
  else
    own = ssh_key_type_to_char(kt);
  if (own == nullptr || type != own) return none;
  char* again = nullptr;
  if (ssh_pki_export_pubkey_base64(k, &again) != SSH_OK || again == nullptr) return none;
  bool same = b64 == again;
  ssh_string_free_char(again);
  if (!same) return none;
  return key;
}

}  // namespace

std::optional<std::string> parseSSHKeyLine(std::string_view line) {
  if (!parseKey(line)) return std::nullopt;
  return std::string(line);
}

std::string sshFingerprint(std::string_view line) {
  keyPtr key = parseKey(line);
  if (!key) return "";
  unsigned char* hash = nullptr;
  size_t n = 0;
  if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &n) != 0 || !hash)
    return "";
  char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, n);
  ssh_clean_pubkey_hash(&hash);
  if (fp == nullptr) return "";
  std::string out = fp;
  ssh_string_free_char(fp);
  return out;
}

}  // namespace vantoric
