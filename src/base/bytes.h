// bytes.h: unsigned integers in big-endian byte order, read and written byte by byte, as the
// wire formats lay them out (frame lengths, nonces, MQTT and WebSocket fields, SSH blobs).
// Never by casting a buffer pointer: no alignment or host byte order comes into it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantoric::base {

// The big-endian value of the n bytes at p (n from 0 to 8; 0 bytes give 0).
inline uint64_t GetBE(const void* p, size_t n) {
  auto b = static_cast<const uint8_t*>(p);
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v = (v << 8) | b[i];
  return v;
}
inline uint16_t GetBE16(const void* p) { return static_cast<uint16_t>(GetBE(p, 2)); }
inline uint32_t GetBE32(const void* p) { return static_cast<uint32_t>(GetBE(p, 4)); }

// Writes the low n bytes of v at p, most significant first (n from 0 to 8).
inline void PutBE(void* p, uint64_t v, size_t n) {
  auto b = static_cast<uint8_t*>(p);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
}

// Appends the low n bytes of v to out, most significant first. out is a std::string or a
// std::vector<uint8_t>.
template <class Buf>
void AppendBE(Buf& out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; i++)
    out.push_back(static_cast<typename Buf::value_type>(uint8_t(v >> (8 * (n - 1 - i)))));
}

}  // namespace vantoric::base
