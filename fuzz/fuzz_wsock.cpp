// fuzz_wsock.cpp: the WebSocket client's view of a server. The first byte chooses:
//   0  server frames read one after another with the limit from the next byte (in KiB)
//   1  the upgrade answer, checked against the key in the first line
//   2  a ws or wss address; what parses becomes a request that passes the header checks
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "fuzz_stream.h"
#include "wsock/codec.h"

namespace vantoric::fuzz {
namespace {

void frames(Input& in) {
  int64_t limit = int64_t(in.byte()) * 1024;
  std::string_view rest = in.rest();
  std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
  while (!b.empty()) {
    auto fp = wsock::parseFrameHeader(b, limit);
    if (fp.err || !fp.complete) return;
    const auto& h = fp.h;
    if (h.size < 2 || h.size > 14 || h.size > b.size()) std::abort();
    bool control = h.opcode >= 8;
    if (control && h.length > 125) std::abort();
    if (!control && h.length > uint64_t(limit)) std::abort();
    if (b.size() - h.size < h.length) return;
    b = b.subspan(h.size + h.length);
  }
}

void answer(Input& in) {
  std::string key(in.piece());
  std::string_view head = in.rest();
  auto ap = wsock::parseAnswer(head);
  if (ap.err || ap.consumed == 0) return;
  if (ap.consumed > head.size() || ap.consumed > wsock::maxAnswerHead) std::abort();
  (void)wsock::checkAnswer(ap.answer, key);
  (void)wsock::headerGet(ap.answer.header, "Sec-WebSocket-Accept");
  (void)wsock::headerHas(ap.answer.header, "Connection", "upgrade");
}

void address(Input& in) {
  auto [a, err] = wsock::parseAddress(in.rest());
  if (err) return;
  if (a.host.empty() || a.dialAddr.empty() || a.target.empty() || a.target[0] != '/') std::abort();
  // Whatever an address holds, it must not bring lines of its own into the request.
  std::string req = wsock::buildUpgradeRequest(a, {}, "dGhlIHNhbXBsZSBub25jZQ==");
  size_t head = req.find("\r\n\r\n");
  if (head != req.size() - 4) std::abort();
  for (size_t i = 0; i < req.size(); i++) {
    if (req[i] == '\0' || (req[i] == '\n' && (i == 0 || req[i - 1] != '\r'))) std::abort();
  }
}

}  // namespace
}  // namespace vantoric::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantoric::fuzz;
  Input in(data, size);
  switch (in.byte() % 3) {
    case 0:
      frames(in);
      break;
    case 1:
      answer(in);
      break;
    case 2:
      address(in);
      break;
  }
  return 0;
}
