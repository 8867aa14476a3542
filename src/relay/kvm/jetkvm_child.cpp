// jetkvm_child.cpp: the capture process's own side, and the events it sends. A JetKVM capture
// runs in a process of its own: the WebRTC stack is big and not ours, so the relay never loads
// it; a crash in it ends one capture, and its memory goes back with the process. The relay
// writes one JSON request (the token among it) on the child's standard input and reads framed
// events from its standard output: one type byte, a 4-byte big-endian length, the payload.
// Starting and reading the child is in jetkvm_child_linux.cpp.
#include "relay/kvm/jetkvm_child.h"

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
  auto [req, rerr] = base::ReadToEnd(in, "the request", 65536);
  auto [v, perr] = base::ParseJSON(req);
  if (rerr || perr || !v.is_object()) {
    send(evLog, "jetkvm: the capture request does not read");
    return 2;
  }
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
  return 0;
}

}  // namespace vantoric
