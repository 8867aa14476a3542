// qr.cpp: QR Code (Model 2) symbols in byte mode at error-correction level M, drawn for a terminal
// with half-block characters.
#include "qr/qr.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/format.h"

namespace vantoric::qr {

namespace {

// Modules row by row, one byte each (1 = dark): plain loads and stores where a vector<bool>
// would shift and mask for every module.
struct grid {
  int size = 0;
  std::vector<uint8_t> m;
  grid() = default;
  explicit grid(int n) : size(n), m(size_t(n) * size_t(n)) {}
  uint8_t& at(int r, int c) { return m[size_t(r) * size_t(size) + size_t(c)]; }
  uint8_t at(int r, int c) const { return m[size_t(r) * size_t(size) + size_t(c)]; }
};

// One group of equal error-correction blocks: how many, and their total and data codewords.
struct blockGroup {
  int count;
  int total;
  int data;
};

struct versionInfo {
  std::array<blockGroup, 2> groups;  // a second group with count 0 is absent
  std::vector<int> align;            // alignment-pattern centre coordinates
};

// Level M only. The second group's blocks are one codeword longer than the first's.
const std::array<versionInfo, 41> versions = {{
    {},
    {{{{1, 26, 16}, {0, 0, 0}}}, {}},
    {{{{1, 44, 28}, {0, 0, 0}}}, {6, 18}},
    {{{{1, 70, 44}, {0, 0, 0}}}, {6, 22}},
    {{{{2, 50, 32}, {0, 0, 0}}}, {6, 26}},
    {{{{2, 67, 43}, {0, 0, 0}}}, {6, 30}},
    {{{{4, 43, 27}, {0, 0, 0}}}, {6, 34}},
    {{{{4, 49, 31}, {0, 0, 0}}}, {6, 22, 38}},
    {{{{2, 60, 38}, {2, 61, 39}}}, {6, 24, 42}},
    {{{{3, 58, 36}, {2, 59, 37}}}, {6, 26, 46}},
    {{{{4, 69, 43}, {1, 70, 44}}}, {6, 28, 50}},
    {{{{1, 80, 50}, {4, 81, 51}}}, {6, 30, 54}},
    {{{{6, 58, 36}, {2, 59, 37}}}, {6, 32, 58}},
    {{{{8, 59, 37}, {1, 60, 38}}}, {6, 34, 62}},
    {{{{4, 64, 40}, {5, 65, 41}}}, {6, 26, 46, 66}},
    {{{{5, 65, 41}, {5, 66, 42}}}, {6, 26, 48, 70}},
    {{{{7, 73, 45}, {3, 74, 46}}}, {6, 26, 50, 74}},
    {{{{10, 74, 46}, {1, 75, 47}}}, {6, 30, 54, 78}},
    {{{{9, 69, 43}, {4, 70, 44}}}, {6, 30, 56, 82}},
    {{{{3, 70, 44}, {11, 71, 45}}}, {6, 30, 58, 86}},
    {{{{3, 67, 41}, {13, 68, 42}}}, {6, 34, 62, 90}},
    {{{{17, 68, 42}, {0, 0, 0}}}, {6, 28, 50, 72, 94}},
    {{{{17, 74, 46}, {0, 0, 0}}}, {6, 26, 50, 74, 98}},
    {{{{4, 75, 47}, {14, 76, 48}}}, {6, 30, 54, 78, 102}},
    {{{{6, 73, 45}, {14, 74, 46}}}, {6, 28, 54, 80, 106}},
    {{{{8, 75, 47}, {13, 76, 48}}}, {6, 32, 58, 84, 110}},
    {{{{19, 74, 46}, {4, 75, 47}}}, {6, 30, 58, 86, 114}},
    {{{{22, 73, 45}, {3, 74, 46}}}, {6, 34, 62, 90, 118}},
    {{{{3, 73, 45}, {23, 74, 46}}}, {6, 26, 50, 74, 98, 122}},
    {{{{21, 73, 45}, {7, 74, 46}}}, {6, 30, 54, 78, 102, 126}},
    {{{{19, 75, 47}, {10, 76, 48}}}, {6, 26, 52, 78, 104, 130}},
    {{{{2, 74, 46}, {29, 75, 47}}}, {6, 30, 56, 82, 108, 134}},
    {{{{10, 74, 46}, {23, 75, 47}}}, {6, 34, 60, 86, 112, 138}},
    {{{{14, 74, 46}, {21, 75, 47}}}, {6, 30, 58, 86, 114, 142}},
    {{{{14, 74, 46}, {23, 75, 47}}}, {6, 34, 62, 90, 118, 146}},
    {{{{12, 75, 47}, {26, 76, 48}}}, {6, 30, 54, 78, 102, 126, 150}},
    {{{{6, 75, 47}, {34, 76, 48}}}, {6, 24, 50, 76, 102, 128, 154}},
    {{{{29, 74, 46}, {14, 75, 47}}}, {6, 28, 54, 80, 106, 132, 158}},
    {{{{13, 74, 46}, {32, 75, 47}}}, {6, 32, 58, 84, 110, 136, 162}},
    {{{{40, 75, 47}, {7, 76, 48}}}, {6, 26, 54, 82, 110, 138, 166}},
    {{{{18, 75, 47}, {31, 76, 48}}}, {6, 30, 58, 86, 114, 142, 170}},
}};

int dataCodewords(int version) {
  int n = 0;
  for (const auto& g : versions[version].groups) n += g.count * g.data;
  return n;
}

int countBits(int version) { return version <= 9 ? 8 : 16; }

// GF(256) with the reducing polynomial 0x11D and generator 2. exp is doubled in length so a
// product's log sum needs no modulo.
struct galois {
  std::array<uint8_t, 512> exp{};
  std::array<uint8_t, 256> log{};
  constexpr galois() {
    int x = 1;
    for (int i = 0; i < 255; i++) {
      exp[i] = static_cast<uint8_t>(x);
      exp[i + 255] = static_cast<uint8_t>(x);
      log[x] = static_cast<uint8_t>(i);
      x <<= 1;
      if (x > 255) x ^= 0x11D;
    }
  }
  constexpr uint8_t mul(uint8_t a, uint8_t b) const {
    if (a == 0 || b == 0) return 0;
    return exp[log[a] + log[b]];
  }
};

constexpr galois gf;

// Appends bits of value, most significant first.
void putBits(std::vector<bool>& bits, uint32_t value, int n) {
  for (int i = n - 1; i >= 0; i--) bits.push_back(((value >> i) & 1) != 0);
}

// The data codewords: byte mode header, the text, terminator, bit padding, pad codewords.
// The caller has checked that the text fits the version.
std::vector<uint8_t> dataBits(std::string_view text, int version) {
  const size_t capBits = static_cast<size_t>(dataCodewords(version)) * 8;
  std::vector<bool> bits;
  bits.reserve(capBits);
  putBits(bits, 0b0100, 4);
  putBits(bits, static_cast<uint32_t>(text.size()), countBits(version));
  for (unsigned char c : text) putBits(bits, c, 8);
  const size_t term = std::min<size_t>(4, capBits - bits.size());
  putBits(bits, 0, static_cast<int>(term));
  while (bits.size() % 8 != 0) bits.push_back(false);

  std::vector<uint8_t> out;
  out.reserve(capBits / 8);
  for (size_t i = 0; i < bits.size(); i += 8) {
    uint8_t b = 0;
    for (size_t j = 0; j < 8; j++) b = static_cast<uint8_t>(b << 1 | (bits[i + j] ? 1 : 0));
    out.push_back(b);
  }
  for (bool ec = true; out.size() < capBits / 8; ec = !ec) out.push_back(ec ? 0xEC : 0x11);
  return out;
}

// The generator ∏(x − α^i), i = 0 .. e−1, highest coefficient first.
std::vector<uint8_t> rsGenerator(int e) {
  std::vector<uint8_t> gen{1};
  for (int i = 0; i < e; i++) {
    std::vector<uint8_t> next(gen.size() + 1, 0);
    for (size_t j = 0; j < gen.size(); j++) {
      next[j] ^= gen[j];
      next[j + 1] ^= gf.mul(gen[j], gf.exp[i]);
    }
    gen = std::move(next);
  }
  return gen;
}

// The error-correction codewords of one data block: the remainder of data(x)·x^e divided by
// the generator (whose leading 1 is left implicit in the division).
std::vector<uint8_t> rsRemainder(const uint8_t* data, size_t n, const std::vector<uint8_t>& gen) {
  const size_t e = gen.size() - 1;
  std::vector<uint8_t> rem(e, 0);
  for (size_t i = 0; i < n; i++) {
    const uint8_t factor = data[i] ^ rem[0];
    std::copy(rem.begin() + 1, rem.end(), rem.begin());
    rem[e - 1] = 0;
    if (factor == 0) continue;
    const int lf = gf.log[factor];
    for (size_t j = 0; j < e; j++) {
      if (gen[j + 1] != 0) rem[j] ^= gf.exp[gf.log[gen[j + 1]] + lf];
    }
  }
  return rem;
}

// Splits data into the version's blocks and returns the final codeword sequence: data
// codewords column by column across blocks, then error-correction codewords likewise.
std::vector<uint8_t> interleave(int version, const std::vector<uint8_t>& data) {
  std::vector<std::vector<uint8_t>> blocks, ecc;
  size_t pos = 0;
  // Both groups of a version have the same number of error-correction codewords.
  const auto& first = versions[version].groups[0];
  const std::vector<uint8_t> gen = rsGenerator(first.total - first.data);
  for (const auto& g : versions[version].groups) {
    for (int b = 0; b < g.count; b++) {
      std::vector<uint8_t> block(data.begin() + pos, data.begin() + pos + g.data);
      pos += g.data;
      ecc.push_back(rsRemainder(block.data(), block.size(), gen));
      blocks.push_back(std::move(block));
    }
  }
  std::vector<uint8_t> out;
  const size_t longest = blocks.back().size();
  for (size_t i = 0; i < longest; i++) {
    for (const auto& b : blocks) {
      if (i < b.size()) out.push_back(b[i]);
    }
  }
  for (size_t i = 0; i < ecc[0].size(); i++) {
    for (const auto& b : ecc) out.push_back(b[i]);
  }
  return out;
}

// value followed by its remainder of polynomial division by gen over GF(2), n bits long.
uint32_t bch(uint32_t value, uint32_t gen, int n) {
  uint32_t rem = value << n;
  for (int i = 31; i >= n; i--) {
    if ((rem >> i) & 1) rem ^= gen << (i - n);
  }
  return value << n | rem;
}

struct matrix {
  grid modules;
  grid reserved;
};

// Finder, separator, alignment and timing patterns, the dark module and the version
// information, with every function module (including the format areas) marked reserved.
matrix baseMatrix(int version, int size) {
  matrix m{grid(size), grid(size)};
  auto set = [&](int r, int c, bool dark) {
    if (r < 0 || c < 0 || r >= size || c >= size) return;
    m.modules.at(r, c) = dark;
    m.reserved.at(r, c) = 1;
  };

  const int corners[3][2] = {{0, 0}, {0, size - 7}, {size - 7, 0}};
  for (const auto& corner : corners) {
    for (int dy = -1; dy <= 7; dy++) {
      for (int dx = -1; dx <= 7; dx++) {
        const bool in = dy >= 0 && dy <= 6 && dx >= 0 && dx <= 6;
        const bool ring = dy == 0 || dy == 6 || dx == 0 || dx == 6;
        const bool core = dy >= 2 && dy <= 4 && dx >= 2 && dx <= 4;
        set(corner[0] + dy, corner[1] + dx, in && (ring || core));
      }
    }
  }

  const auto& centres = versions[version].align;
  for (int r : centres) {
    for (int c : centres) {
      if (m.reserved.at(r, c)) continue;
      for (int dy = -2; dy <= 2; dy++) {
        for (int dx = -2; dx <= 2; dx++) {
          set(r + dy, c + dx, std::max(std::abs(dy), std::abs(dx)) != 1);
        }
      }
    }
  }

  for (int i = 8; i <= size - 9; i++) {
    set(6, i, i % 2 == 0);
    set(i, 6, i % 2 == 0);
  }

  for (int i = 0; i <= 8; i++) {
    m.reserved.at(8, i) = 1;
    m.reserved.at(i, 8) = 1;
  }
  for (int i = size - 8; i < size; i++) {
    m.reserved.at(8, i) = 1;
    m.reserved.at(i, 8) = 1;
  }
  set(size - 8, 8, true);

  if (version >= 7) {
    const uint32_t bits = bch(static_cast<uint32_t>(version), 0x1F25, 12);
    for (int i = 0; i < 18; i++) {
      const bool dark = ((bits >> i) & 1) != 0;
      set(i / 3, size - 11 + i % 3, dark);
      set(size - 11 + i % 3, i / 3, dark);
    }
  }
  return m;
}

// The data modules in placement order, found once for all eight masks: where each sits, and
// bit m of flips says whether mask m darkens it.
struct cells {
  std::vector<uint32_t> at;  // row × size + column
  std::vector<uint8_t> flips;
};

// The mask conditions from each row's and column's residues, so that no module needs a
// division: r·c mod 3 is (r mod 3)·(c mod 3) mod 3, and so on.
uint8_t maskFlips(int r, int c) {
  const int r2 = r % 2, c2 = c % 2, r3 = r % 3, c3 = c % 3;
  const int rc2 = r2 & c2, rc3 = (r3 * c3) % 3;
  const bool m[8] = {
      (r2 ^ c2) == 0,
      (r2 == 0),
      (c3 == 0),
      (r3 + c3) % 3 == 0,
      ((r / 2) + (c / 3)) % 2 == 0,
      rc2 + rc3 == 0,
      (rc2 + rc3) % 2 == 0,
      ((r2 ^ c2) + rc3) % 2 == 0,
  };
  uint8_t f = 0;
  for (int i = 0; i < 8; i++) f |= uint8_t(m[i]) << i;
  return f;
}

// The free modules in the two-column zigzag from the bottom-right corner.
cells placement(const grid& reserved) {
  const int size = reserved.size;
  // Every mask condition repeats with the row every 12 (it looks at r mod 2, r mod 3 and
  // r/2 mod 2) and with the column every 6, so one small table serves every version.
  static const auto period = [] {
    std::array<std::array<uint8_t, 6>, 12> t{};
    for (int r = 0; r < 12; r++)
      for (int c = 0; c < 6; c++) t[size_t(r)][size_t(c)] = maskFlips(r, c);
    return t;
  }();
  cells out;
  out.at.reserve(reserved.m.size());
  out.flips.reserve(reserved.m.size());
  bool up = true;
  for (int right = size - 1; right >= 1; right -= 2) {
    if (right == 6) right = 5;
    for (int k = 0; k < size; k++) {
      const int r = up ? size - 1 - k : k;
      for (int c = right; c >= right - 1; c--) {
        if (reserved.at(r, c)) continue;
        const uint32_t i = uint32_t(r) * uint32_t(size) + uint32_t(c);
        out.at.push_back(i);
        out.flips.push_back(period[size_t(r % 12)][size_t(c % 6)]);
      }
    }
    up = !up;
  }
  return out;
}

// Writes the data bits (one a cell; the remainder bits past the last codeword are 0) under
// the mask.
void placeData(grid& modules, const cells& cs, const std::vector<uint8_t>& bits, int mask) {
  uint8_t* m = modules.m.data();
  for (size_t i = 0; i < cs.at.size(); i++) m[cs.at[i]] = bits[i] ^ ((cs.flips[i] >> mask) & 1);
}

// Writes both copies of the 15-bit format information for level M and mask.
void setFormat(grid& modules, int mask) {
  const int size = modules.size;
  const uint32_t bits = bch(static_cast<uint32_t>(mask), 0x537, 10) ^ 0x5412;
  auto bit = [&](int i) { return uint8_t((bits >> i) & 1); };
  for (int i = 0; i <= 5; i++) modules.at(i, 8) = bit(i);
  modules.at(7, 8) = bit(6);
  modules.at(8, 8) = bit(7);
  modules.at(8, 7) = bit(8);
  for (int i = 9; i < 15; i++) modules.at(8, 14 - i) = bit(i);
  for (int i = 0; i < 8; i++) modules.at(8, size - 1 - i) = bit(i);
  for (int i = 8; i < 15; i++) modules.at(size - 15 + i, 8) = bit(i);
}

// Scores one line (a row, or a column with stride size) for runs of five or more and for
// finder-like windows, 1011101 with four light modules on either side, in one pass: the last
// eleven modules ride in a shift register.
int linePenalty(const uint8_t* line, int n, size_t stride) {
  constexpr uint32_t fwd = 0b10111010000, rev = 0b00001011101, window = 0x7FF;
  int score = 0;
  int run = 1;
  uint32_t last = line[0];
  // Without branches on the modules, which are as good as random to a branch predictor.
  for (int i = 1; i < n; i++) {
    const uint8_t v = line[size_t(i) * stride];
    const int same = v == line[size_t(i - 1) * stride];
    score += (1 - same) * (run >= 5) * (run - 2);
    run = run * same + 1;
    last = (last << 1 | v) & window;
    if (i >= 10 && (last == fwd || last == rev)) score += 40;
  }
  if (run >= 5) score += run - 2;
  return score;
}

int penalty(const grid& g) {
  const int size = g.size;
  const uint8_t* m = g.m.data();
  int score = 0;
  for (int i = 0; i < size; i++) {
    score += linePenalty(m + size_t(i) * size_t(size), size, 1);
    score += linePenalty(m + i, size, size_t(size));
  }
  // Modules are 0 or 1: eight at a time, their sum is the top byte of the word times 0x01..01.
  long dark = 0;
  size_t k = 0;
  for (; k + 8 <= g.m.size(); k += 8) {
    uint64_t w;
    std::memcpy(&w, m + k, 8);
    dark += long((w * 0x0101010101010101ull) >> 56);
  }
  for (; k < g.m.size(); k++) dark += m[k];
  for (int r = 0; r + 1 < size; r++) {
    const uint8_t* row = m + size_t(r) * size_t(size);
    const uint8_t* next = row + size;
    int blocks = 0;
    for (int c = 0; c + 1 < size; c++) {
      const uint8_t v = row[c];
      blocks += ((v ^ row[c + 1]) | (v ^ next[c]) | (v ^ next[c + 1])) == 0;
    }
    score += 3 * blocks;
  }
  const long total = static_cast<long>(size) * size;
  score += static_cast<int>(10 * (std::labs(20 * dark - 10 * total) / total));
  return score;
}

}  // namespace

bool Code::Dark(int x, int y) const {
  if (x < 0 || y < 0 || x >= size || y >= size) return false;
  return mod[size_t(y) * size_t(size) + size_t(x)] != 0;
}

base::Result<Code> EncodeWith(std::string_view text, int version, int mask) {
  if (version < 0 || version > 40) return {{}, base::Errorf("qr: invalid version %d", version)};
  if (mask < -1 || mask > 7) return {{}, base::Errorf("qr: invalid mask %d", mask)};

  auto needed = [&](int v) { return 4 + countBits(v) + 8 * text.size(); };
  auto capacity = [](int v) { return static_cast<size_t>(dataCodewords(v)) * 8; };
  if (version != 0) {
    if (needed(version) >= capacity(version)) {
      return {{}, base::Errorf("qr: text too long for version %d", version)};
    }
  } else {
    for (int v = 1; v <= 40 && version == 0; v++) {
      if (capacity(v) > needed(v)) version = v;
    }
    if (version == 0) return {{}, base::Errorf("qr: text too long for a QR code at level M")};
  }

  const int size = 4 * version + 17;
  const std::vector<uint8_t> codewords = interleave(version, dataBits(text, version));
  const matrix base = baseMatrix(version, size);
  const cells cs = placement(base.reserved);
  std::vector<uint8_t> bits(cs.at.size(), 0);
  for (size_t i = 0; i < bits.size() && i < codewords.size() * 8; i++) {
    bits[i] = (codewords[i / 8] >> (7 - i % 8)) & 1;
  }

  Code code;
  code.size = size;
  code.version = version;
  // A forced mask is placed alone and not scored; otherwise only a strictly lower score
  // replaces the best so far, so a tie keeps the lower mask number.
  const int first = mask < 0 ? 0 : mask;
  const int last = mask < 0 ? 7 : mask;
  int best = -1;
  for (int m = first; m <= last; m++) {
    grid modules = base.modules;
    placeData(modules, cs, bits, m);
    setFormat(modules, m);
    const int score = first == last ? 0 : penalty(modules);
    if (best < 0 || score < best) {
      best = score;
      code.mask = m;
      code.mod = std::move(modules.m);
    }
  }
  return {std::move(code), {}};
}

base::Result<Code> Encode(std::string_view text) { return EncodeWith(text, 0, -1); }

base::Error Terminal(const Code& code, const Writer& w, bool colour) {
  const int size = code.Size();
  std::string out;
  out.reserve(static_cast<size_t>((size + 9) / 2) * ((size + 8) * 3 + 16));
  for (int y = -4; y < size + 4; y += 2) {
    if (colour) out += "\x1b[30;107m";
    for (int x = -4; x < size + 4; x++) {
      const bool top = code.Dark(x, y);
      const bool bottom = code.Dark(x, y + 1);
      if (top && bottom) {
        out += "\u2588";
      } else if (top) {
        out += "\u2580";
      } else if (bottom) {
        out += "\u2584";
      } else {
        out += ' ';
      }
    }
    if (colour) out += "\x1b[0m";
    out += '\n';
  }
  return w(out);
}

}  // namespace vantoric::qr
