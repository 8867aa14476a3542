// capped.cpp: small helpers for what the relay shows and keeps of a machine's answers: error texts
// made fit for a phone's one-line display, and output sinks with a cap.
#include "base/capped.h"

#include "base/text.h"

namespace vantoric {

namespace {

constexpr size_t oneLineMax = 200;

}  // namespace

std::string oneLine(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && base::IsASCIISpace(text[i])) i++;
    size_t start = i;
    while (i < text.size() && !base::IsASCIISpace(text[i])) i++;
    if (start == i) break;
    if (!out.empty()) out += ' ';
    out.append(text.substr(start, i - start));
    if (out.size() > oneLineMax) break;
  }
  if (out.size() > oneLineMax) {
    size_t cut = oneLineMax;
    // Step back over continuation bytes so the cut falls between characters.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) cut--;
    out.resize(cut);
  }
  return out;
}

size_t capBuf::write(const char* p, size_t n) {
  size_t room = data.size() < max ? max - data.size() : 0;
  size_t keep = n < room ? n : room;
  data.append(p, keep);
  if (keep < n) over = true;
  return n;
}

}  // namespace vantoric
