// encoding.cpp: the byte encodings the program exchanges: base64 (standard and URL alphabets,
// padded or not), base32 (RFC 4648 alphabet) and hex.
#include "base/encoding.h"

namespace vantoric::base {

namespace {

// Turns raw bytes into text and back by regrouping bits: six per character for base64, five for
// base32, four for hex. The base64 entry points only pick an alphabet and a padding flag for one
// shared encoder and one shared decoder, so both variants follow the same rules. Decoders return
// an empty value with an error at the first fault, never a partial result. No state is kept
// between calls, and empty input gives empty output.
const char* const stdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char* const urlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode64(std::string_view in, const char* alpha, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The uint8_t casts matter where char is signed: a byte from 0x80 up would otherwise
    // sign-extend, and v >> 18 would index past the alphabet.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    out += alpha[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += alpha[v >> 18];
    out += alpha[(v >> 12) & 63];
    out += alpha[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

Result<std::string> decode64(std::string_view text, const char* alpha, bool pad) {
  const Error bad = Error::New("illegal base64 data");
  int8_t rev[256];
  for (auto& r : rev) r = -1;
  for (int k = 0; k < 64; k++) rev[static_cast<uint8_t>(alpha[k])] = static_cast<int8_t>(k);
  if (pad) {
    if (text.size() % 4 != 0) return {{}, bad};
    // At most two '=' are removed. Any other '=' stays in the text and fails the alphabet lookup
    // below.
    size_t eq = 0;
    while (eq < 2 && eq < text.size() && text[text.size() - 1 - eq] == '=') eq++;
    text.remove_suffix(eq);
  }
  // One leftover character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return {{}, bad};
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int8_t v = rev[static_cast<uint8_t>(c)];
    if (v < 0) return {{}, bad};
    // Bits already output shift off the top of acc; at most 12 are pending at once.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, so each byte string has one accepted spelling: "Zg" gives "f",
  // while "Zh" leaves a 1 and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return {{}, bad};
  return {out, {}};
}

}  // namespace

std::string Base64Std(std::string_view d) { return encode64(d, stdAlphabet, true); }
std::string Base64RawStd(std::string_view d) { return encode64(d, stdAlphabet, false); }
std::string Base64RawURL(std::string_view d) { return encode64(d, urlAlphabet, false); }
Result<std::string> DecodeBase64Std(std::string_view t) { return decode64(t, stdAlphabet, true); }
Result<std::string> DecodeBase64RawURL(std::string_view t) {
  return decode64(t, urlAlphabet, false);
}

std::string Base32NoPad(std::string_view in) {
  const char* alpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    acc = (acc << 8) | uint8_t(c);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += alpha[(acc >> bits) & 31];
    }
  }
  // The last bits are filled with zeros on the right: "f" (01100110) gives 01100, then 110 becomes
  // 11000, so "MY".
  if (bits > 0) out += alpha[(acc << (5 - bits)) & 31];
  return out;
}

std::string Hex(std::string_view in) {
  const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(in.size() * 2);
  for (char c : in) {
    out += digits[uint8_t(c) >> 4];
    out += digits[uint8_t(c) & 15];
  }
  return out;
}

Result<std::string> DecodeHex(std::string_view t) {
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Checked first, so that t[i + 1] below stays in range.
  if (t.size() % 2) return {{}, Error::New("encoding/hex: odd length hex string")};
  std::string out;
  for (size_t i = 0; i < t.size(); i += 2) {
    int a = val(t[i]), b = val(t[i + 1]);
    if (a < 0 || b < 0) return {{}, Error::New("encoding/hex: invalid byte")};
    out += static_cast<char>(a << 4 | b);
  }
  return {out, {}};
}

}  // namespace vantoric::base
