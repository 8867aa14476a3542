// qr_test.cpp: tests of qr/qr.h.
#include "qr/qr.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace vantoric::qr {
namespace {

// Writes code as a binary PGM, scale pixels per module, with a 4-module quiet zone.
void writePGM(const Code& code, const std::filesystem::path& file, int scale = 4) {
  // The 8 is the quiet zone on both sides: a version 1 symbol has 21 modules, so the image is (21
  // + 8) * 4 = 116 pixels wide.
  const int side = (code.Size() + 8) * scale;
  std::string img = "P5\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n";
  for (int py = 0; py < side; py++) {
    for (int px = 0; px < side; px++) {
      // Pixels 0 to 3 map to module -4. Coordinates in the quiet zone lie outside the symbol,
      // where Dark returns false, so the margin comes out white without a case of its own.
      img += code.Dark(px / scale - 4, py / scale - 4) ? '\0' : '\xff';
    }
  }
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before a reader opens it.
  std::ofstream(file, std::ios::binary) << img;
}

// What zbarimg reads off the rendered symbol, or a description of its failure.
std::string decode(const Code& code) {
  testing::TempDir dir;
  const std::filesystem::path file = dir.file("code.pgm");
  writePGM(code, file);
  auto r = testing::runProgram({"zbarimg", "--raw", "-q", file.string()});
  // The failure is returned as text, so the caller's comparison fails and shows the exit code.
  if (r.code != 0) return "<zbarimg exit " + std::to_string(r.code) + ">";
  // The reader ends its result with a newline that is not part of the symbol. Just one is removed.
  if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// Printable, varied and reproducible text of n bytes.
std::string textOf(size_t n, unsigned seed = 1) {
  // Only ASCII characters, so n characters are also n bytes.
  static const std::string alphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.:/?&=,;!~*()@ ";
  std::string s;
  uint32_t x = seed * 2654435761u + 12345;
  for (size_t i = 0; i < n; i++) {
    // Unsigned 32-bit arithmetic wraps the same way everywhere, so a length and seed give the same
    // text on each run. The character is taken from the upper bits because the low bits of such a
    // generator repeat after a short cycle.
    x = x * 1103515245u + 12345;
    s += alphabet[(x >> 16) % alphabet.size()];
  }
  return s;
}

const std::string pairingURI =
    "vantoric-relay:?v=1&k=BOr9y2hF0QzR7mLx3aKcV1pS8uWn4tYe6jGdXbZq5iMf2oHlAvEk9gNsCw7PyJr0"
    "TUDIxQ1mZ3Fb8hLeRaWc4s&a=192.168.1.20:7420,10.0.0.7:7420,100.101.102.103:7420"
    "&s=K7QPM2XD9F";

// The pinned lengths sit at capacity limits. Byte mode costs 4 mode bits, a count of 8 bits (16
// from version 10) and 8 bits per byte: 15 bytes need 4 + 8 + 120 = 132 bits, more than the 128 of
// version 1.
TEST(QrEncode, ReaderReturnsTheEncodedBytes) {
  struct {
    std::string text;
    int version;  // 0: not checked
  } cases[] = {
      {"", 1},
      {"x", 1},
      {std::string(14, 'a'), 1},  // 124 of 128 bits
      {std::string(15, 'a'), 2},
      {"grüße → 中文 ✓", 0},
      {pairingURI, 0},
      {textOf(180), 9},
      {textOf(181), 10},  // first version with a 16-bit count field
      {textOf(365, 2), 0},
      {textOf(1000, 3), 0},
      {textOf(2331, 4), 40},  // the most level M holds
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.size());
    auto [code, err] = Encode(c.text);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(code.Size(), 4 * code.Version() + 17);
    if (c.version != 0) {
      EXPECT_EQ(code.Version(), c.version);
    }
    EXPECT_EQ(decode(code), c.text);
  }
}

TEST(QrEncode, EveryForcedMaskIsReadable) {
  // Version 7 is the first with version information, which the reader must also accept.
  const std::string text = textOf(100, 5);
  for (int mask = 0; mask <= 7; mask++) {
    SCOPED_TRACE(mask);
    auto [code, err] = EncodeWith(text, 7, mask);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(code.Version(), 7);
    EXPECT_EQ(code.Mask(), mask);
    EXPECT_EQ(decode(code), text);
  }
}

// The reference encoder's modules for text at version, as rows of '#' (dark) and ' '.
std::vector<std::string> referenceModules(const std::string& text, int version) {
  // Byte mode, level M and the version are fixed to match our encoder, and the margin is 0 so that
  // rows hold modules only. If the program fails without output, the result is empty and the
  // caller's size check reports it.
  auto r = testing::runProgram({"qrencode", "-8", "-l", "M", "-v", std::to_string(version), "-m",
                                "0", "-t", "ASCII", "-o", "-", text});
  std::vector<std::string> rows;
  size_t start = 0;
  for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string row;
    for (size_t i = start; i < nl; i += 2) row += r.out[i];  // two characters each
    rows.push_back(row);
  }
  return rows;
}

// Uses the same two characters as referenceModules, so the two results can be compared directly.
std::vector<std::string> modulesOf(const Code& code) {
  std::vector<std::string> rows(code.Size());
  for (int y = 0; y < code.Size(); y++) {
    for (int x = 0; x < code.Size(); x++) rows[y] += code.Dark(x, y) ? '#' : ' ';
  }
  return rows;
}

TEST(QrEncode, MatchesReferenceEncoderForEveryVersion) {
  // The reference picks its own mask, so one of ours must reproduce it exactly; this checks
  // the block and alignment tables, error correction, interleaving and placement of each
  // version.
  for (int version = 1; version <= 40; version++) {
    SCOPED_TRACE(version);
    // Ten bytes per version fit at level M throughout: 10 of 14 in version 1, 400 of 2331 in
    // version 40. The seed changes the text as well.
    const std::string text = textOf(10 * version, version);
    const auto want = referenceModules(text, version);
    ASSERT_EQ(static_cast<int>(want.size()), 4 * version + 17);
    int matched = -1;
    for (int mask = 0; mask <= 7 && matched < 0; mask++) {
      auto [code, err] = EncodeWith(text, version, mask);
      ASSERT_FALSE(err) << err.Text();
      if (modulesOf(code) == want) matched = mask;
    }
    EXPECT_GE(matched, 0) << "no mask reproduces the reference symbol";
  }
}

// An independent scorer over rows and columns as strings of '#' and ' '.
int score(const std::vector<std::string>& rows) {
  const int n = static_cast<int>(rows.size());
  // Columns are appended as further lines, so the run and pattern rules below cover both
  // directions with one loop.
  std::vector<std::string> lines = rows;
  for (int c = 0; c < n; c++) {
    std::string col;
    for (int r = 0; r < n; r++) col += rows[r][c];
    lines.push_back(col);
  }
  int s = 0;
  for (const auto& l : lines) {
    for (size_t i = 0; i < l.size();) {
      size_t j = l.find_first_not_of(l[i], i);
      if (j == std::string::npos) j = l.size();
      // A run of 5 costs 3 points and each further module one more, so a run of 7 costs 5.
      if (j - i >= 5) s += static_cast<int>(j - i) - 2;
      i = j;
    }
    for (const std::string pattern : {"# ### #    ", "    # ### #"}) {
      // The search resumes one character on, not after the match, so overlapping patterns each
      // count. The lines have no quiet zone, so the four light modules must lie inside the symbol.
      for (size_t at = l.find(pattern); at != std::string::npos; at = l.find(pattern, at + 1)) {
        s += 40;
      }
    }
  }
  int dark = 0;
  for (int r = 0; r < n; r++) {
    for (int c = 0; c < n; c++) {
      dark += rows[r][c] == '#';
      // Blocks of 2 by 2 may overlap: a 3 by 3 area of one colour holds four and costs 12.
      if (r + 1 < n && c + 1 < n && rows[r][c] == rows[r][c + 1] && rows[r][c] == rows[r + 1][c] &&
          rows[r][c] == rows[r + 1][c + 1]) {
        s += 3;
      }
    }
  }
  // Costs 10 points for each full 5% that the dark share lies away from half. With 250 dark of 441
  // modules, 590 / 441 gives 1, so 10 points; 220 dark gives 0.
  s += 10 * (std::abs(20 * dark - 10 * n * n) / (n * n));
  return s;
}

TEST(QrEncode, ChoosesTheFirstMaskWithTheLowestPenalty) {
  // Texts 22/2, 10/7 and 86/7 give two masks the same lowest score.
  const std::pair<size_t, unsigned> cases[] = {{0, 1},   {14, 1}, {60, 1}, {120, 3},
                                               {200, 2}, {22, 2}, {10, 7}, {86, 7}};
  int ties = 0;
  for (auto [len, seed] : cases) {
    const std::string text = textOf(len, seed);
    SCOPED_TRACE(text);
    auto [chosen, err] = Encode(text);
    ASSERT_FALSE(err) << err.Text();
    int best = -1, bestScore = 0, atBest = 0;
    std::vector<std::string> bestModules;
    for (int mask = 0; mask <= 7; mask++) {
      // Forced to the version Encode chose, so that the eight candidates differ only in their
      // mask.
      auto forced = EncodeWith(text, chosen.Version(), mask).value;
      const int s = score(modulesOf(forced));
      // Ties are counted before the best is updated, so a new best is not counted twice; the
      // update resets the count to 1. The strict comparison below keeps the lowest mask among
      // equals.
      if (s == bestScore) atBest++;
      if (best < 0 || s < bestScore) {
        best = mask;
        bestScore = s;
        atBest = 1;
        bestModules = modulesOf(forced);
      }
    }
    if (atBest > 1) ties++;
    EXPECT_EQ(chosen.Mask(), best);
    EXPECT_EQ(modulesOf(chosen), bestModules);
    EXPECT_EQ(modulesOf(Encode(text).value), modulesOf(chosen)) << "not deterministic";
  }
  // Guards the test itself: without ties, an encoder that took the last of several equal masks
  // would pass too.
  EXPECT_EQ(ties, 3) << "the tie cases no longer tie";
}

// Version 0 and mask -1 leave the choice to the encoder, so -1 is refused as a version but not as
// a mask. An empty error column means the call must succeed.
TEST(QrEncode, RefusesWhatItCannotEncode) {
  struct {
    std::string text;
    int version, mask;
    std::string err;
  } cases[] = {
      {"hi", 41, -1, "qr: invalid version 41"},
      {"hi", -1, -1, "qr: invalid version -1"},
      {"hi", 0, -2, "qr: invalid mask -2"},
      {"hi", 0, 8, "qr: invalid mask 8"},
      {std::string(15, 'a'), 1, -1, "qr: text too long for version 1"},
      {std::string(14, 'a'), 1, -1, ""},
      {textOf(2332), 0, -1, "qr: text too long for a QR code at level M"},
      {textOf(2332), 40, 3, "qr: text too long for version 40"},
      {textOf(2331), 40, 3, ""},
      {"hi", 40, 0, ""},  // a larger version than needed is honoured
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto [code, err] = EncodeWith(c.text, c.version, c.mask);
    EXPECT_EQ(err.Text(), c.err);
    if (c.err.empty() && c.version != 0) {
      EXPECT_EQ(code.Version(), c.version);
    }
  }
}

// Splits a drawing into lines of characters (each a UTF-8 sequence).
std::vector<std::vector<std::string>> drawingLines(const std::string& s) {
  std::vector<std::vector<std::string>> lines(1);
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\n') {
      lines.emplace_back();
      i++;
      continue;
    }
    // The block characters used in the drawing take three bytes in UTF-8 and the space takes one.
    // This holds for the plain drawing only, as colour sequences would be counted as characters.
    size_t n = (static_cast<unsigned char>(s[i]) & 0x80) ? 3 : 1;
    lines.back().push_back(s.substr(i, n));
    i += n;
  }
  // The newline that ends the last line has opened an empty one, which is dropped.
  if (lines.back().empty()) lines.pop_back();
  return lines;
}

TEST(QrTerminal, DrawsTwoRowsPerLineWithQuietZone) {
  auto [code, err] = EncodeWith("vantoric", 1, 0);
  ASSERT_FALSE(err) << err.Text();

  std::vector<std::string> writes;
  auto w = [&](std::string_view s) {
    writes.emplace_back(s);
    return base::Error();
  };
  ASSERT_FALSE(Terminal(code, w, false));
  ASSERT_FALSE(Terminal(code, w, true));
  ASSERT_EQ(writes.size(), 2u) << "each drawing is one write";

  const auto lines = drawingLines(writes[0]);
  // 21 modules and 8 of quiet zone make 29 rows, which at two per line need 15 lines.
  ASSERT_EQ(lines.size(), 15u);
  for (size_t i = 0; i < lines.size(); i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(lines[i].size(), 29u);
    const int y = 2 * static_cast<int>(i) - 4;
    for (int x = -4; x < 25; x++) {
      const bool top = code.Dark(x, y), bottom = code.Dark(x, y + 1);
      const std::string want = top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
      EXPECT_EQ(lines[i][x + 4], want) << "column " << x;
    }
  }
  for (size_t i : {0, 1, 13, 14}) {
    EXPECT_EQ(lines[i], std::vector<std::string>(29, " ")) << "line " << i;
  }

  // Colour wraps every line and changes nothing else.
  std::string wrapped;
  size_t start = 0;
  for (size_t nl; (nl = writes[0].find('\n', start)) != std::string::npos; start = nl + 1) {
    // Black on bright white, so dark modules look dark on any terminal theme. The reset comes
    // before the newline, which keeps the background from running on.
    wrapped += "\x1b[30;107m" + writes[0].substr(start, nl - start) + "\x1b[0m\n";
  }
  EXPECT_EQ(writes[1], wrapped);
}

TEST(QrTerminal, ReturnsTheWriteError) {
  auto code = Encode("x").value;
  const base::Error broken = base::Error::New("broken pipe");
  const Writer fails = [&](std::string_view) { return broken; };
  EXPECT_TRUE(Terminal(code, fails, false).Is(broken));
}

TEST(QrCode, OutsideTheSymbolIsLight) {
  auto code = EncodeWith("x", 1, 0).value;
  EXPECT_TRUE(code.Dark(0, 0));  // finder corner
  // Version 1 has coordinates 0 to 20, so 21 is the first one outside. The image writer and the
  // drawing test both rely on this when they ask for quiet zone modules.
  for (auto [x, y] : {std::pair{-1, 0}, {0, -1}, {21, 0}, {0, 21}, {-100, 100}}) {
    EXPECT_FALSE(code.Dark(x, y)) << x << "," << y;
  }
}

}  // namespace
}  // namespace vantoric::qr
