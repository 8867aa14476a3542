// h264.cpp: collects one H.264 keyframe (an IDR access unit with its SPS and PPS) from the RTP
// packets of a video track.
#include "relay/kvm/h264.h"

namespace vantoric {

namespace {

// Turns a video track's RTP packets into Annex B keyframes. push parses a packet, checks the
// sequence number for loss and the timestamp for a new access unit, then gives the payload to
// take, which has depack split it into NAL units and files them. completeUnit builds the result
// once a marker bit or a timestamp change ends the unit. SPS and PPS are kept from unit to unit,
// while the slices and the idr_ and broken_ flags are cleared by resetUnit.
constexpr char startCode[] = {0, 0, 0, 1};

uint8_t byteAt(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

}  // namespace

std::optional<rtpPacket> parseRTP(std::string_view b) {
  if (b.size() < 12 || (byteAt(b, 0) >> 6) != 2) return std::nullopt;
  // The low four bits count the 4-byte CSRC entries behind the fixed 12 bytes: a count of 2 gives
  // n = 20.
  size_t n = 12 + 4 * size_t(byteAt(b, 0) & 0x0f);
  if (b.size() < n) return std::nullopt;
  if (byteAt(b, 0) & 0x10) {
    if (b.size() < n + 4) return std::nullopt;
    // The extension's length is in 32-bit words and leaves out its own 4-byte header, so a length
    // of 1 adds 8 bytes.
    n += 4 + 4 * ((size_t(byteAt(b, n + 2)) << 8) | byteAt(b, n + 3));
    if (b.size() < n) return std::nullopt;
  }
  size_t end = b.size();
  if (byteAt(b, 0) & 0x20) {
    size_t pad = byteAt(b, end - 1);
    // The padding count includes its own byte, so 0 is invalid, and it may not reach back into the
    // header.
    if (pad == 0 || pad > end - n) return std::nullopt;
    end -= pad;
  }
  rtpPacket p;
  p.marker = byteAt(b, 1) & 0x80;
  p.seq = uint16_t((byteAt(b, 2) << 8) | byteAt(b, 3));
  p.ts = (uint32_t(byteAt(b, 4)) << 24) | (uint32_t(byteAt(b, 5)) << 16) |
         (uint32_t(byteAt(b, 6)) << 8) | byteAt(b, 7);
  p.payload = b.substr(n, end - n);
  return p;
}

std::optional<std::string> h264Assembler::push(std::string_view packet) {
  auto p = parseRTP(packet);
  if (!p) return std::nullopt;
  return push(*p);
}

std::optional<std::string> h264Assembler::push(const rtpPacket& p) {
  // The cast wraps the expected number, so 0 after 65535 is no loss. A repeated or late packet
  // counts as loss too.
  bool lost = haveSeq_ && p.seq != uint16_t(seq_ + 1);
  if (lost) {
    broken_ = true;
    resetDepack();
    inFU_ = false;
  }
  seq_ = p.seq;
  haveSeq_ = true;
  if (!haveTS_ || p.ts != ts_) {
    std::optional<std::string> done = haveTS_ ? completeUnit() : std::nullopt;
    resetUnit();
    ts_ = p.ts;
    haveTS_ = true;
    // The gap may have cost the end of the old unit or the start of this one, so the flag
    // resetUnit just cleared is set again.
    broken_ = lost;
    if (done) return done;
  }
  take(p.payload);
  if (!p.marker) return std::nullopt;
  std::optional<std::string> done = completeUnit();
  resetUnit();
  return done;
}

void h264Assembler::take(std::string_view payload) {
  if (payload.size() < 2) {
    broken_ = true;
    return;
  }
  bool fuEnd = false;
  if ((byteAt(payload, 0) & 0x1f) == 28) {
    uint8_t fh = byteAt(payload, 1);
    if (fh & 0x80) {
      inFU_ = true;
    } else if (!inFU_) {
      broken_ = true;
    }
    fuEnd = fh & 0x40;
  }
  std::vector<std::string> nals;
  if (!depack(payload, nals)) broken_ = true;
  for (std::string& nal : nals) {
    if (nal.empty()) continue;
    switch (byteAt(nal, 0) & 0x1f) {
      case 5:
        idr_ = true;
        if (total_ + nal.size() > h264MaxSlices) {
          broken_ = true;
          if (fuEnd) inFU_ = false;
          return;
        }
        total_ += nal.size();
        slices_.push_back(std::move(nal));
        break;
      case 7:
        sps_ = std::move(nal);
        break;
      case 8:
        pps_ = std::move(nal);
        break;
      default:
        break;
    }
  }
  if (fuEnd) inFU_ = false;
}

// Relies on take having refused payloads under 2 bytes, since the FU-A branch reads the second
// byte without a check.
bool h264Assembler::depack(std::string_view p, std::vector<std::string>& out) {
  uint8_t type = byteAt(p, 0) & 0x1f;
  if (type >= 1 && type <= 23) {
    out.emplace_back(p);
    return true;
  }
  if (type == 24) {  // STAP-A: 16-bit sizes, each followed by one NAL unit
    for (size_t i = 1; i < p.size();) {
      if (i + 2 > p.size()) return false;
      size_t n = (size_t(byteAt(p, i)) << 8) | byteAt(p, i + 1);
      i += 2;
      if (n == 0 || i + n > p.size()) return false;
      out.emplace_back(p.substr(i, n));
      i += n;
    }
    return true;
  }
  if (type == 28) {  // FU-A: indicator, header, then a piece of one NAL unit
    uint8_t fh = byteAt(p, 1);
    if (fh & 0x80) {
      // Rebuilds the NAL header from the indicator's top three bits and the type in the FU header:
      // 0x7c and 0x85 give 0x65, an IDR slice.
      fu_.assign(1, char((byteAt(p, 0) & 0xe0) | (fh & 0x1f)));
      inFUBuf_ = true;
    } else if (!inFUBuf_) {
      return false;
    }
    fu_.append(p.substr(2));
    if (fh & 0x40) {
      out.push_back(std::move(fu_));
      resetDepack();
    } else if (fu_.size() > h264MaxSlices + 1) {
      resetDepack();
      return false;
    }
    return true;
  }
  return false;
}

std::optional<std::string> h264Assembler::completeUnit() const {
  // The SPS and PPS may have come with an earlier unit; the IDR slices must be this unit's.
  if (!idr_ || broken_ || sps_.empty() || pps_.empty()) return std::nullopt;
  std::string k;
  k.reserve(16 + sps_.size() + pps_.size() + total_ + 4 * slices_.size());
  k.append(startCode, 4).append(sps_).append(startCode, 4).append(pps_);
  for (const std::string& s : slices_) k.append(startCode, 4).append(s);
  return k;
}

void h264Assembler::resetUnit() {
  slices_.clear();
  total_ = 0;
  idr_ = false;
  broken_ = false;
}

}  // namespace vantoric
