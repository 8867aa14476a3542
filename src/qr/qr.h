// qr.h: QR Code (Model 2) symbols in byte mode at error-correction level M, drawn for a
// terminal with half-block characters. Used to show the pairing URI on the console.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantoric::qr {

// One finished symbol. Immutable once made by EncodeWith.
class Code {
 public:
  Code() = default;

  // Modules per side: 4 × version + 17.
  int Size() const { return size; }
  // 1 to 40.
  int Version() const { return version; }
  // The data mask pattern used, 0 to 7.
  int Mask() const { return mask; }
  // Whether the module in column x of row y is dark. Anything outside the symbol is light,
  // so callers may ask about the quiet zone.
  bool Dark(int x, int y) const;

 private:
  friend base::Result<Code> EncodeWith(std::string_view text, int version, int mask);

  int size = 0;
  int version = 0;
  int mask = 0;
  std::vector<uint8_t> mod;  // row by row, size × size, 1 = dark
};

// Encodes text's bytes as they are (no character-set conversion, no ECI header). version is 0
// for the smallest that fits, or 1 to 40; mask is -1 for the one with the lowest penalty, or 0
// to 7 to force one. Errors: "qr: invalid version %d", "qr: invalid mask %d",
// "qr: text too long for version %d", "qr: text too long for a QR code at level M".
base::Result<Code> EncodeWith(std::string_view text, int version, int mask);

// EncodeWith(text, 0, -1): the smallest version and the best mask.
base::Result<Code> Encode(std::string_view text);

// Takes the whole drawing in one call and returns the write's error.
using Writer = std::function<base::Error(std::string_view)>;

// Draws code with a quiet zone of 4 modules, two module rows per line: U+2588, U+2580, U+2584
// or a space. With colour, each line is wrapped in ESC "[30;107m" ... ESC "[0m" so the modules
// are black on white whatever the terminal's colours. Calls w exactly once; returns its error.
base::Error Terminal(const Code& code, const Writer& w, bool colour);

}  // namespace vantoric::qr
