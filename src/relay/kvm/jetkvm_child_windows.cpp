// jetkvm_child_windows.cpp: the capture process on Windows. With no WebRTC stack in the build
// the check fails at once, without a child, and the relay reports that it makes no pictures.
#include "relay/kvm/jetkvm.h"
#include "relay/kvm/jetkvm_child.h"
#include "relay/kvm/webrtc_gst.h"

namespace vantoric {

jetChildCaptures jetChildCapture(std::string, bool, base::LogFunc, std::vector<std::string>,
                                 base::Duration) {
  return {nullptr, [] {}};
}

base::Error jetProbeCapture(const std::string&, base::Duration, std::stop_token,
                            const std::vector<std::string>&) {
  return gstProbe();
}

}  // namespace vantoric
