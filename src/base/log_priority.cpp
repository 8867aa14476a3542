// log_priority.cpp: the journal priority of a log line, told by its format: lines that report
// a failure are warnings or errors.
#include <set>
#include <string>

#include "base/log.h"

namespace vantoric::base {

namespace {

// One format a line, as the test that checks each is logged reads them.
// clang-format off

// Lines after which something the relay keeps is lost or it stops: state files it could not
// write, a listener that stopped accepting, the relay's own end.
const std::set<std::string, std::less<>> errorFormats = {
    "stopped: %v",
    "accept: %v",
    "mqtt: accept: %v",
    "mqtt: accept: %s",
    "systemd: %v",
    "admits.json: %v",
    "devices.json: %v",
    "history.json: %v",
    "home.json: %v",
    "jetkvm.json: %v",
    "link.json: %v",
    "mqtt.json: %v",
    "pairing.json: %v",
    "phone_keys.json: %v",
    "removed.json: %v",
};

// Failures the relay works on past: a part it starts without, a machine, KVM, site or peer
// that did not do what was asked, a refused stranger.
const std::set<std::string, std::less<>> warningFormats = {
    "not answering finds: %v",
    "mqtt: not listening on %s: %v; the JetKVMs' LEDs and power are off",
    "history.json is not readable, starting empty",
    "jetkvm.json is not readable, starting empty",
    "phone_keys.json is not readable, starting empty",
    "handshake with %s failed: %v",
    "bad join signature from %s",
    "%d connections, refusing %s",
    "%d connections, refusing a connection through the backend",
    "find: %v",
    "link down: %v",
    "link: %v",
    "link: connection %d is not keeping up, closing it",
    "link: the backend opened connection %d twice",
    "update: %v",
    "scan for %s: %v",
    "machine %s: host key of type %s is one the relay cannot check",
    "machine %s: it offered the host key %s, which is not pinned",
    "machine %s: phone keys: %v",
    "kvm of %s: %s not pressed, %s",
    "kvm of %s: %s not sent, %s",
    "jetkvm of %s: has no password",
    "jetkvm of %s: console not given, %s",
    "jetkvm of %s: signaling: %v",
    "jetkvm of %s: no picture, %s",
    "jetkvm of %s: no picture, %v",
    "jetkvm of %s: no picture, ffmpeg gave more than %d bytes",
    "jetkvm of %s: no picture, ffmpeg gave something that is not a JPEG",
    "jetkvm of %s: no picture, ffmpeg: %v",
    "jetkvm of %s: no picture, the capture process %s",
    "jetkvm of %s: no picture, the capture process: %v",
    "jetkvm of %s: no picture, the offer: %v",
    "mqtt: %d connections from %s not signed in, refusing one",
    "mqtt: %d connections, refusing %s",
    "mqtt: %s asked for protocol level %d, refused",
    "mqtt: %s connected with no will on <prefix>/status, refused",
    "mqtt: %s locked out for %v after %d wrong logins",
    "mqtt: %s published with QoS 2, closing",
    "mqtt: %s: %v, closing",
    "mqtt: wrong login from %s",
};

// clang-format on

}  // namespace

LogPriority FormatPriority(std::string_view format) {
  if (errorFormats.count(format)) return LogPriority::error;
  if (warningFormats.count(format)) return LogPriority::warning;
  return LogPriority::info;
}

}  // namespace vantoric::base
