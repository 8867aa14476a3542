// h264.h: collects one H.264 keyframe (an IDR access unit with its SPS and PPS) from the RTP
// packets of a video track. Written over raw RTP so that it needs no WebRTC library and can be
// tested on recorded packet sequences.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantoric {

// At most this many bytes of IDR slices are held for one access unit.
constexpr size_t h264MaxSlices = 2097152;

// The RTP fields the assembler uses; parseRTP gives none for a packet that is not RTP
// version 2 or whose header, extension or padding do not fit.
struct rtpPacket {
  uint16_t seq = 0;
  uint32_t ts = 0;
  bool marker = false;
  std::string_view payload;
};
std::optional<rtpPacket> parseRTP(std::string_view packet);

class h264Assembler {
 public:
  // Files one RTP packet, in arrival order. Gives the keyframe (start code, SPS, start code,
  // PPS, then start code and slice for each IDR slice) when this packet completes one or
  // begins the unit after a complete one; otherwise none. A packet that is not RTP is skipped.
  std::optional<std::string> push(std::string_view packet);
  std::optional<std::string> push(const rtpPacket& p);
  // Files the NAL units of one RTP payload into the current access unit.
  void take(std::string_view payload);

 private:
  // Depacketises one payload into NAL units (without start codes) appended to out; false when
  // it is not a payload this side understands (the unit is then broken).
  bool depack(std::string_view payload, std::vector<std::string>& out);
  void resetDepack() { fu_.clear(), inFUBuf_ = false; }
  std::optional<std::string> completeUnit() const;
  void resetUnit();

  std::string sps_, pps_;
  uint32_t ts_ = 0;
  bool haveTS_ = false;
  uint16_t seq_ = 0;
  bool haveSeq_ = false;
  std::vector<std::string> slices_;
  size_t total_ = 0;
  bool idr_ = false;
  bool broken_ = false;
  bool inFU_ = false;
  // The depacketiser's partial FU-A: the NAL unit being put back together.
  std::string fu_;
  bool inFUBuf_ = false;
};

}  // namespace vantoric
