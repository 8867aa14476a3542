// fuzz_parsers.cpp: text and packets the relay and the machine-side commands read from others. The
// first byte chooses: 0  home.json as a file, then as a set-home request, each machine's KVM and
// host keys 1  host-key lines, phone SSH-key lines and their fingerprints, one per line 2  an
// authorized_keys file (up to the first zero byte) and the line looked for in it 3  /proc/stat,
// /proc/meminfo and /proc/net/dev, and the status line of another machine 4  the neighbour table
// (/proc/net/arp) 5  a hook event on standard input, then the session files it leaves, read back 6
// a session file as the claude command reads it 7  RTP packets (two-byte length, then the packet)
// given to the keyframe assembler 8  a private key file for SSH
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/json.h"
#include "base/time.h"
#include "fuzz_stream.h"
#include "machine/claude.h"
#include "machine/hook.h"
#include "machine/scan.h"
#include "machine/status.h"
#include "relay/kvm/h264.h"
#include "relay/store/home.h"
#include "relay/machines/phonekeys.h"
#include "relay/install/selfkey.h"
#include "relay/store/sshkey.h"
#include "relay/store/store.h"

namespace vantoric::fuzz {
namespace {

// A directory of this run, emptied before each input that uses it.
const std::string& scratch() {
  const std::string& dir = runDir();
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    std::filesystem::remove_all(e.path(), ec);
  return dir;
}

void put(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), std::streamsize(data.size()));
}

void home(std::string_view text) {
  const std::string& dir = scratch();
  put(dir + "/home.json", text);
  relayStore st(dir, int(geteuid()));
  (void)loadHome(st);
  auto [req, perr] = base::ParseJSON(text);
  if (perr) return;
  auto [h, herr] = parseHomeRequest(req);
  if (herr) return;
  (void)validateHome(h.place, h.machines);
  for (const auto& m : h.machines) {
    for (const auto& k : m.hostKeys) (void)hostKeyLine(k);
    if (m.kvm) {
      (void)validateKVM(*m.kvm);
      (void)splitOrigin(m.kvm->origin);
    }
  }
}

void keyLines(Input& in) {
  while (!in.empty()) {
    std::string_view line = in.piece();
    (void)hostKeyLine(line);
    auto key = parseSSHKeyLine(line);
    std::string fp = sshFingerprint(line);
    // A line taken as a phone key has a fingerprint, and the key it gives is taken again.
    if (key) {
      if (fp.empty() || !parseSSHKeyLine(*key)) std::abort();
    }
    (void)phoneDeviceID(line);
    (void)lastLine(line);
  }
}

void authorizedKeys(Input& in) {
  std::string_view content = in.piece('\0');
  std::string_view line = in.rest();
  (void)keyAuthorized(content, line);
}

void status(Input& in) {
  std::string_view stat = in.piece('\0'), meminfo = in.piece('\0'), netdev = in.piece('\0');
  (void)parseProcStat(stat);
  (void)parseMeminfo(meminfo);
  (void)parseNetDev(netdev);
  auto [s, err] = parseStatus(in.rest());
  if (!err) (void)base::JSONCompact(statusJSON(s));
}

void arp(std::string_view text) {
  for (const auto& h : parseProcARP(text)) (void)base::JSONCompact(hostJSON(h));
}

void hook(std::string_view event) {
  const std::string& dir = scratch();
  std::istringstream in{std::string(event)};
  auto t = base::Time{} + std::chrono::seconds(1765800000);
  runHook(in, dir, [t] { return t; });
  auto [sessions, err] = readSessions(dir, t);
  if (!err)
    for (const auto& s : sessions) (void)base::JSONCompact(sessionJSON(s));
}

void sessionFile(std::string_view text) {
  auto s = decodeSession(text);
  if (!s) return;
  // What a session file decodes to is written back in a form that decodes the same way.
  std::string again = base::JSONCompact(sessionJSON(*s));
  auto s2 = decodeSession(again);
  if (!s2 || base::JSONCompact(sessionJSON(*s2)) != again) std::abort();
}

void rtp(Input& in) {
  h264Assembler a;
  while (!in.empty()) {
    size_t n = size_t(in.byte()) << 8;
    n |= in.byte();
    std::string_view rest = in.rest();
    std::string_view packet = rest.substr(0, n);
    auto frame = a.push(packet);
    if (frame && frame->size() > 3 * h264MaxSlices) std::abort();
    in = Input(reinterpret_cast<const uint8_t*>(rest.data() + packet.size()),
               rest.size() - packet.size());
  }
}

}  // namespace
}  // namespace vantoric::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantoric::fuzz;
  Input in(data, size);
  switch (in.byte() % 9) {
    case 0:
      home(in.rest());
      break;
    case 1:
      keyLines(in);
      break;
    case 2:
      authorizedKeys(in);
      break;
    case 3:
      status(in);
      break;
    case 4:
      arp(in.rest());
      break;
    case 5:
      hook(in.rest());
      break;
    case 6:
      sessionFile(in.rest());
      break;
    case 7:
      rtp(in);
      break;
    case 8:
      (void)vantoric::parseSSHPrivateKey(std::string(in.rest()));
      break;
  }
  return 0;
}
