// h264_test.cpp: tests of the keyframe assembler on constructed RTP packet sequences: each case is
// the sequence a sender would produce, with the fault the assembler must notice.
#include "relay/kvm/h264.h"

#include <gtest/gtest.h>

#include <functional>

namespace vantoric {
namespace {

// Builds RTP packets carrying H.264 in memory and checks which keyframes the assembler gives back,
// and at which packet, then checks the RTP header parser by itself. The payload helpers make
// single NAL units, STAP-A aggregates and FU-A fragments; sender wraps them in RTP headers with
// consecutive sequence numbers, and feed pushes the list through a fresh assembler. Expected
// frames come from key, so a case passes on exact bytes and order. Faults are made by skipping a
// number, leaving out a piece or damaging a payload.
const std::string SPS = std::string("\x67\x42\xe0\x1f\xaa", 5);
const std::string PPS = std::string("\x68\xce\x3c\x80", 4);
// n counts the bytes after the NAL header, so idr(350) is 351 bytes long. The low five bits of
// 0x65 give type 5, an IDR slice; 0x41 below gives type 1.
std::string idr(size_t n, char fill = 'i') { return std::string("\x65", 1) + std::string(n, fill); }
std::string nonIDR(size_t n) { return std::string("\x41", 1) + std::string(n, 'p'); }
// The explicit length is needed: without it the string would end at the first zero byte and be
// empty.
const std::string SC("\0\0\0\1", 4);

std::string rtp(uint16_t seq, uint32_t ts, bool marker, const std::string& payload) {
  std::string b(12, '\0');
  b[0] = char(0x80);
  // The marker is the top bit and the payload type, 102, fills the other seven.
  b[1] = char((marker ? 0x80 : 0) | 102);
  b[2] = char(seq >> 8), b[3] = char(seq);
  for (int i = 0; i < 4; i++) b[4 + i] = char(ts >> (24 - 8 * i));
  return b + payload;
}

std::string stapA(const std::vector<std::string>& nals) {
  std::string p("\x18", 1);
  // Each NAL unit follows its own size, two bytes with the high one first.
  for (const auto& n : nals) p += char(n.size() >> 8), p += char(n.size()), p += n;
  return p;
}

// FU-A pieces of one NAL unit, each at most size bytes of its body.
std::vector<std::string> fuA(const std::string& nal, size_t size) {
  std::vector<std::string> out;
  // The NAL header byte is not sent as such: its top three bits go into the first byte of each
  // piece, its type into the second. A 350-byte body at size 100 gives pieces of 100, 100, 100 and
  // 50, with 0x80 marking the first and 0x40 the last.
  std::string body = nal.substr(1);
  for (size_t i = 0; i < body.size(); i += size) {
    uint8_t h = uint8_t(nal[0]) & 0x1f;
    if (i == 0) h |= 0x80;
    if (i + size >= body.size()) h |= 0x40;
    out.push_back(std::string(1, char((uint8_t(nal[0]) & 0xe0) | 28)) + char(h) +
                  body.substr(i, size));
  }
  return out;
}

std::string key(const std::vector<std::string>& slices) {
  std::string k = SC + SPS + SC + PPS;
  for (const auto& s : slices) k += SC + s;
  return k;
}

// A sender: numbers packets one after the other.
struct sender {
  uint16_t seq;
  std::vector<std::string> pkts;
  explicit sender(uint16_t start = 100) : seq(start) {}
  void add(uint32_t ts, bool marker, const std::string& payload) {
    pkts.push_back(rtp(seq++, ts, marker, payload));
  }
  // Uses up a number without a packet, which the receiver sees as a loss.
  void skip() { seq++; }
  // One keyframe as STAP-A (SPS, PPS) then the IDR in FU-A pieces, the last with the marker.
  void keyframe(uint32_t ts, const std::string& slice, bool marker = true) {
    add(ts, false, stapA({SPS, PPS}));
    auto f = fuA(slice, 100);
    for (size_t i = 0; i < f.size(); i++) add(ts, marker && i + 1 == f.size(), f[i]);
  }
};

struct result {
  size_t at;  // index of the packet that gave it
  std::string frame;
};

std::vector<result> feed(const std::vector<std::string>& pkts) {
  // A new assembler for each call, so no parameter sets or sequence state leak from one case to
  // the next.
  h264Assembler a;
  std::vector<result> out;
  for (size_t i = 0; i < pkts.size(); i++)
    if (auto k = a.push(pkts[i])) out.push_back({i, *k});
  return out;
}

TEST(h264Assembler, keyframesFromPacketSequences) {
  // Different fill bytes show which keyframe came out. At 100 bytes a piece, s1 takes four FU-A
  // packets and s2 three.
  const std::string s1 = idr(350, 'a'), s2 = idr(250, 'b');
  struct tc {
    const char* name;
    std::function<std::vector<std::string>()> make;
    std::vector<std::string> frames;
  } cases[] = {
      {"single NAL units, marker ends the unit",
       [&] {
         sender s;
         s.add(1000, false, SPS);
         s.add(1000, false, PPS);
         s.add(1000, true, s1);
         return s.pkts;
       },
       {key({s1})}},
      {"STAP-A with SPS, PPS and IDR in one packet",
       [&] {
         sender s;
         s.add(1000, true, stapA({SPS, PPS, s1}));
         return s.pkts;
       },
       {key({s1})}},
      {"two slices, one FU-A and one single, in order",
       [&] {
         sender s;
         s.keyframe(1000, s1, false);
         s.add(1000, true, s2);
         return s.pkts;
       },
       {key({s1, s2})}},
      {"track starts in the middle of an FU-A: the next keyframe is used",
       [&] {
         sender s;
         auto f = fuA(s1, 100);
         for (size_t i = 1; i < f.size(); i++) s.add(1000, i + 1 == f.size(), f[i]);
         s.add(2000, true, nonIDR(40));
         s.keyframe(3000, s2);
         return s.pkts;
       },
       {key({s2})}},
      {"a lost packet inside a keyframe drops it",
       [&] {
         sender s;
         s.add(1000, false, stapA({SPS, PPS}));
         auto f = fuA(s1, 100);
         s.add(1000, false, f[0]);
         s.skip();
         for (size_t i = 2; i < f.size(); i++) s.add(1000, i + 1 == f.size(), f[i]);
         s.keyframe(4000, s2);
         return s.pkts;
       },
       {key({s2})}},
      {"a loss at the first packet of a unit breaks that unit",
       [&] {
         sender s;
         s.add(1000, true, nonIDR(10));
         // The lost packet may have belonged to the unit at 2000, so that unit is dropped although
         // its remaining packets look complete.
         s.skip();
         s.add(2000, false, stapA({SPS, PPS}));
         s.add(2000, true, s1);
         s.keyframe(3000, s2);
         return s.pkts;
       },
       {key({s2})}},
      {"a keyframe without a marker bit is handed on at the next unit",
       [&] {
         sender s;
         s.keyframe(1000, s1, false);
         // The timestamp changing from 1000 to 2000 is what ends the keyframe here.
         s.add(2000, true, nonIDR(10));
         return s.pkts;
       },
       {key({s1})}},
      {"IDR before any SPS or PPS is dropped; parameter sets are kept across units",
       [&] {
         sender s;
         s.add(1000, true, s1);
         s.add(2000, true, stapA({SPS, PPS}));
         s.add(3000, true, nonIDR(10));
         // This unit has no SPS or PPS of its own; the expected frame takes them from the unit at
         // 2000.
         s.add(4000, true, s2);
         return s.pkts;
       },
       {key({s2})}},
      {"sequence numbers wrap without a loss",
       [&] {
         // The five packets are numbered 65534, 65535, 0, 1 and 2.
         sender s(65534);
         s.keyframe(1000, s1);
         return s.pkts;
       },
       {key({s1})}},
      {"non-IDR frames only: nothing",
       [&] {
         sender s;
         s.add(1000, false, stapA({SPS, PPS}));
         for (uint32_t t = 1000; t < 10000; t += 3000) s.add(t, true, nonIDR(50));
         return s.pkts;
       },
       {}},
      {"a one-byte payload breaks the unit",
       [&] {
         sender s;
         s.add(1000, false, stapA({SPS, PPS}));
         s.add(1000, false, std::string("\x65", 1));
         // A whole IDR slice, but with the timestamp of the broken unit, so it must not come out.
         s.add(1000, true, s1);
         return s.pkts;
       },
       {}},
      {"a STAP-A whose size runs past its end breaks the unit",
       [&] {
         sender s;
         std::string bad = stapA({SPS, PPS, s1});
         // The last size field still says 351 while 346 bytes remain.
         bad.resize(bad.size() - 5);
         s.add(1000, true, bad);
         s.keyframe(2000, s2);
         return s.pkts;
       },
       {key({s2})}},
      {"more than 2 MiB of slices breaks the unit; the next one is used",
       [&] {
         sender s;
         s.add(1000, false, stapA({SPS, PPS}));
         // Each slice is 900001 bytes: two make 1800002, under the limit of 2097152, and the third
         // crosses it.
         for (int i = 0; i < 3; i++) {
           auto f = fuA(idr(900000), 1200);
           for (auto& piece : f) s.add(1000, false, piece);
         }
         // Same timestamp, so its marker closes the oversized unit, which must give nothing.
         s.add(1000, true, nonIDR(10));
         s.keyframe(2000, s2);
         return s.pkts;
       },
       {key({s2})}},
      {"packets that are not RTP are skipped",
       [&] {
         sender s;
         s.keyframe(1000, s1);
         // Inserted after numbering, so the real packets stay consecutive and no loss is seen.
         s.pkts.insert(s.pkts.begin() + 1, "\x01\x02");
         return s.pkts;
       },
       {key({s1})}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = feed(c.make());
    ASSERT_EQ(got.size(), c.frames.size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].frame, c.frames[i]);
  }
}

TEST(h264Assembler, resultComesAtTheMarkerOrAtTheNextUnitsFirstPacket) {
  sender s;
  // A 30-byte body fits one FU-A piece, so each keyframe is two packets: the first result is due
  // at index 1, the second, lacking a marker, at index 4.
  s.keyframe(1000, idr(30));
  size_t markerAt = s.pkts.size() - 1;
  s.keyframe(2000, idr(30), false);
  size_t nextUnit = s.pkts.size();
  s.add(3000, true, nonIDR(5));
  auto got = feed(s.pkts);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].at, markerAt);
  EXPECT_EQ(got[1].at, nextUnit);
}

TEST(parseRTP, headerExtensionCSRCAndPadding) {
  std::string p = rtp(7, 0x01020304, true, "xyz");
  auto r = parseRTP(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->seq, 7);
  EXPECT_EQ(r->ts, 0x01020304u);
  EXPECT_TRUE(r->marker);
  EXPECT_EQ(r->payload, "xyz");
  // One CSRC, a one-word extension, two bytes of padding.
  std::string q = p.substr(0, 12);
  // Version 2 with the padding and extension bits set and a CSRC count of 1.
  q[0] = char(0x80 | 0x20 | 0x10 | 1);
  // The extension length counts 32-bit words, here 1, and the final padding byte, 2, counts
  // itself.
  q += std::string(4, 'c') + std::string("\xbe\xde\x00\x01", 4) + std::string(4, 'e') + "xyz" +
       std::string("\0\2", 2);
  r = parseRTP(q);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload, "xyz");
  // In turn: a byte short of the fixed header, cut two bytes into the extension header, and
  // version 1.
  for (std::string bad : {std::string(11, '\x80'), q.substr(0, 18), std::string(12, '\x40')}) {
    EXPECT_FALSE(parseRTP(bad));
  }
  std::string overPad = p;
  overPad[0] = char(0xa0);
  // Claims nine bytes of padding where only three follow the header.
  overPad.back() = char(9);
  EXPECT_FALSE(parseRTP(overPad));
}

}  // namespace
}  // namespace vantoric
