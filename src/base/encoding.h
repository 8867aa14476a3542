// encoding.h: the byte encodings the program exchanges: base64 (standard and URL alphabets,
// padded or not), base32 (RFC 4648 alphabet) and hex.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vantoric::base {

std::string Base64Std(std::string_view data);     // padded, standard alphabet
std::string Base64RawStd(std::string_view data);  // unpadded, standard alphabet
std::string Base64RawURL(std::string_view data);  // unpadded, URL alphabet
// Decoders refuse characters of the other alphabet, padding where none belongs, and
// non-zero trailing bits, so each text has one decoding and each value one text.
Result<std::string> DecodeBase64Std(std::string_view text);
Result<std::string> DecodeBase64RawURL(std::string_view text);

std::string Base32NoPad(std::string_view data);  // upper case, RFC 4648 alphabet
std::string Hex(std::string_view data);          // lower case
Result<std::string> DecodeHex(std::string_view text);

}  // namespace vantoric::base
