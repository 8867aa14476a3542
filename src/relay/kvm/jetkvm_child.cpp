// jetkvm_child.cpp: the capture process's own side, and the events it sends. A JetKVM capture
// runs in a process of its own: the WebRTC stack is big and not ours, so the relay never loads
// it; a crash in it ends one capture, and its memory goes back with the process. The process
// stays for the captures after (starting the stack costs more than a capture): the relay writes
// one framed JSON request per capture (the token among it) on the child's standard input and
// reads framed events from its standard output, each frame one type byte, a 4-byte big-endian
// length, the payload. Starting, keeping and reading the child is in jetkvm_child_linux.cpp.
#include "relay/kvm/jetkvm_child.h"

#include <functional>
#include <mutex>

#include "base/file.h"
#include "base/format.h"
#include "relay/kvm/jetkvm.h"
#include "relay/kvm/webrtc_gst.h"

namespace vantoric {

std::string jetChildFrame(char type, std::string_view payload) {
  std::string f(5, '\0');
  f[0] = type;
  uint32_t n = uint32_t(payload.size());
  for (int i = 0; i < 4; i++) f[1 + i] = char(n >> (24 - 8 * i));
  f.append(payload);
  return f;
}

namespace {

// One capture as the request v asks, its events through send.
void captureOne(const base::OJson& v, const std::function<void(char, std::string_view)>& send,
                const jetPeerFactory& make) {
  auto str = [&](const char* k) {
    const base::OJson* f = base::Field(v, k);
    return f && f->is_string() ? f->get<std::string>() : std::string();
  };
  auto flag = [&](const char* k) {
    const base::OJson* f = base::Field(v, k);
    return f && f->is_boolean() && f->get<bool>();
  };
  const base::OJson* ms = base::Field(v, "ms");
  int64_t left = ms && ms->is_number_integer() ? ms->get<int64_t>() : 0;
  std::string id = str("id");
  kvmConfig cfg;
  cfg.kind = "jetkvm";
  cfg.origin = str("origin");
  cfg.pin = str("pin");
  cfg.http = flag("http");
  kvmReader reader;
  kvmTarget t(reader, id, cfg);
  jetCtx ctx;
  ctx.deadline = base::MonoNow() + left * base::Millisecond;
  jetPeerSettings settings;
  settings.allowLoopback = flag("loopback");
  base::LogFunc logf(
      std::function<void(const std::string&)>([&](const std::string& l) { send(evLog, l); }));
  jetCapture got = jetTakeVideo(
      ctx, id, t, str("token"), [&] { send(evIce, ""); }, make, settings, logf);
  if (got.refused) {
    send(evRefused, std::to_string(got.refused));
  } else if (got.what == jetCapture::frame) {
    send(evFrame, got.keyframe);
  } else if (got.what == jetCapture::noSignal) {
    send(evNoSignal, "");
  } else {
    send(evNothing, "");
  }
}

}  // namespace

std::string jetNoCaptureLine(const base::Error& why) {
  // Nothing to install where the build has no WebRTC stack at all.
  if (*gstPackages == '\0')
    return base::Sprintf("jetkvm: no pictures, this relay cannot capture JetKVM video (%v)", why);
  return base::Sprintf(
      "jetkvm: no pictures, this relay cannot capture JetKVM video (%v); install the Debian "
      "packages %s",
      why, gstPackages);
}

int jetCaptureChild(int in, int out, const jetPeerFactory& make) {
  // Writes come from the capture's thread, the signalling reader and the WebRTC stack's.
  std::mutex outMu;
  auto send = [&](char type, std::string_view payload) {
    std::string f = jetChildFrame(type, payload);
    std::lock_guard lk(outMu);
    (void)base::WriteAll(out, f);  // a relay that went away sees nothing either way
  };
  // Captures one after the other, each on its request, until the relay closes the input: the
  // stack is started once for them all.
  for (;;) {
    auto [head, herr] = base::ReadUpTo(in, 5, "the request");
    if (!herr && head.empty()) return 0;
    bool ok = !herr && head.size() == 5 && head[0] == reqCapture;
    uint32_t len = 0;
    for (size_t i = 1; ok && i < 5; i++) len = (len << 8) | uint8_t(head[i]);
    std::string req;
    if (ok && len <= requestMax) {
      auto [body, berr] = base::ReadUpTo(in, len, "the request");
      ok = !berr && body.size() == len;
      req = std::move(body);
    } else {
      ok = false;
    }
    auto [v, perr] = ok ? base::ParseJSON(req) : base::Result<base::OJson>{};
    if (!ok || perr || !v.is_object()) {
      send(evLog, "jetkvm: the capture request does not read");
      return 2;
    }
    captureOne(v, send, make);
  }
}

}  // namespace vantoric
