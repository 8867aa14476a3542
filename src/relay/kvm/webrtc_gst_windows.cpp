// webrtc_gst_windows.cpp: the Windows build carries no GStreamer, so it has no WebRTC peer and
// its relay makes no JetKVM pictures.
#include "relay/kvm/webrtc_gst.h"

namespace vantoric {

const char* const gstPackages = "";

namespace {

const base::Error errNoWebRTC =
    base::Error::New("the Windows build has no WebRTC stack to capture video with");

}  // namespace

base::Error gstLoad() { return errNoWebRTC; }

base::Error gstProbe() { return errNoWebRTC; }

base::Result<std::unique_ptr<jetPeer>> gstPeer(const jetPeerSettings&, jetPeerEvents) {
  return {nullptr, errNoWebRTC};
}

}  // namespace vantoric
