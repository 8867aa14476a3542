// webrtc_gst.h: jetPeer on GStreamer's webrtcbin. The libraries are opened at run time (dlopen),
// so the program links none of them and runs where they are not installed; only the capture
// process (jetkvm-capture) ever loads them.
#pragma once

#include <memory>

#include "base/error.h"
#include "relay/kvm/jetkvm.h"

namespace vantoric {

// The Debian packages a capture needs, for the line that says they are missing.
extern const char* const gstPackages;

// Opens the libraries and initialises GStreamer once; the error names what is missing.
base::Error gstLoad();
// gstLoad, then checks that every element a capture uses is there; the error names those
// that are not.
base::Error gstProbe();
// A peer on a webrtcbin of its own; gstLoad must have succeeded.
base::Result<std::unique_ptr<jetPeer>> gstPeer(const jetPeerSettings& settings, jetPeerEvents ev);

}  // namespace vantoric
