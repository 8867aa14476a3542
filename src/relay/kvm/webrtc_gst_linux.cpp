// webrtc_gst_linux.cpp: jetPeer on GStreamer's webrtcbin, with every GLib and GStreamer function
// taken by dlsym from the system's libraries. Only opaque pointers, enum values and two long-stable
// structs (GError, GstWebRTCSessionDescription) are declared here, so no GStreamer header or
// library is needed to build or to run the rest of the program.
#include <dlfcn.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "relay/kvm/webrtc_gst.h"

namespace vantoric {

// Receives video over a webrtcbin pipeline and hands candidates, states, tracks and RTP packets to
// the jetPeerEvents callbacks. gstLoad fills the function table A once, and the peer calls
// GStreamer only through that table, so loading must succeed first. gstPeer makes and starts a
// peer; the caller then takes its offer, gives it the answer and the remote candidates, and closes
// it. The stack's signals come on its own threads and pass a gate, which close shuts and empties
// before it takes the pipeline down.
const char* const gstPackages =
    "gstreamer1.0-plugins-bad gstreamer1.0-plugins-good gstreamer1.0-nice libnice10";

namespace {

using gboolean = int;
using gulong = unsigned long;
using GType = size_t;
// message is read straight from memory GLib filled, so the fields must keep GLib's order and
// sizes.
struct GError {
  uint32_t domain;
  int code;
  char* message;
};
// offer reads sdp directly from a description GStreamer made, so this layout must match as well.
struct sessionDesc {  // GstWebRTCSessionDescription
  int type;
  void* sdp;
};

// Values of the GStreamer 1.x enums used here; they are part of its stable ABI.
constexpr int stateNull = 1, statePlaying = 4, stateChangeFailure = 0;
constexpr int dirRecvOnly = 3;  // GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY
constexpr int sdpAnswer = 3;    // GST_WEBRTC_SDP_TYPE_ANSWER
constexpr int bundleMax = 3;    // GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE
constexpr int promiseReplied = 2;
constexpr int probeBuffer = 1 << 4, probeBufferList = 1 << 5, probeOK = 1;
constexpr int busDrop = 0, padSrc = 1, signalMatchData = 1 << 4;

// Each member has the exact name of the exported function, because the macro S looks it up by that
// name. dlsym knows no types: a signature that differs from the library's still compiles and goes
// wrong only when called.
struct api {
  // glib, gobject
  void (*g_free)(void*);
  void (*g_error_free)(GError*);
  // In the variadic calls each value must have the very type the property or signal expects, and a
  // property list must end with nullptr. The compiler checks neither.
  void (*g_object_set)(void*, const char*, ...);
  void (*g_object_get)(void*, const char*, ...);
  void (*g_object_unref)(void*);
  GType (*g_error_get_type)();
  gulong (*g_signal_connect_data)(void*, const char*, void (*)(), void*, void*, int);
  void (*g_signal_emit_by_name)(void*, const char*, ...);
  unsigned (*g_signal_handlers_disconnect_matched)(void*, int, unsigned, uint32_t, void*, void*,
                                                   void*);
  // gstreamer
  gboolean (*gst_init_check)(int*, char***, GError**);
  void* (*gst_pipeline_new)(const char*);
  void* (*gst_element_factory_make)(const char*, const char*);
  void* (*gst_element_factory_find)(const char*);
  void (*gst_object_unref)(void*);
  void* (*gst_object_ref)(void*);
  gboolean (*gst_bin_add)(void*, void*);
  int (*gst_element_set_state)(void*, int);
  gboolean (*gst_element_sync_state_with_parent)(void*);
  void* (*gst_element_get_static_pad)(void*, const char*);
  void* (*gst_element_get_bus)(void*);
  void (*gst_bus_set_sync_handler)(void*, int (*)(void*, void*, void*), void*, void*);
  const void* (*gst_message_get_structure)(void*);
  const char* (*gst_structure_get_name)(const void*);
  int (*gst_pad_link)(void*, void*);
  int (*gst_pad_get_direction)(void*);
  void* (*gst_pad_get_current_caps)(void*);
  void* (*gst_pad_query_caps)(void*, void*);
  void* (*gst_caps_from_string)(const char*);
  void* (*gst_caps_get_structure)(const void*, unsigned);
  unsigned (*gst_caps_get_size)(const void*);
  const char* (*gst_structure_get_string)(const void*, const char*);
  gboolean (*gst_structure_get)(const void*, const char*, ...);
  gboolean (*gst_structure_has_field)(const void*, const char*);
  // Caps, promises and messages are all mini objects, so this one function gives back each of
  // them.
  void (*gst_mini_object_unref)(void*);
  void* (*gst_promise_new)();
  int (*gst_promise_wait)(void*);
  const void* (*gst_promise_get_reply)(void*);
  gulong (*gst_pad_add_probe)(void*, int, int (*)(void*, void*, void*), void*, void*);
  void (*gst_pad_remove_probe)(void*, gulong);
  void* (*gst_pad_probe_info_get_buffer)(void*);
  void* (*gst_pad_probe_info_get_buffer_list)(void*);
  size_t (*gst_buffer_get_size)(void*);
  size_t (*gst_buffer_extract)(void*, size_t, void*, size_t);
  unsigned (*gst_buffer_list_length)(void*);
  void* (*gst_buffer_list_get)(void*, unsigned);
  // sdp, webrtc
  int (*gst_sdp_message_new_from_text)(const char*, void**);
  char* (*gst_sdp_message_as_text)(const void*);
  void (*gst_sdp_message_free)(void*);
  void* (*gst_webrtc_session_description_new)(int, void*);
  void (*gst_webrtc_session_description_free)(void*);
  GType (*gst_webrtc_session_description_get_type)();
  // libnice, only for loopback candidates
  void* (*nice_address_new)();
  gboolean (*nice_address_set_from_string)(void*, const char*);
  void (*nice_address_free)(void*);
  gboolean (*nice_agent_add_local_address)(void*, void*);
};

// Written by loadAll and only read afterwards. gstLoad runs the loader under call_once, so a
// second caller waits and then finds the table filled.
api A;
std::once_flag loadOnce;
// Keeps the result of the single attempt: a load that failed is not tried again in this process.
base::Error loadErr;
// True once libnice and its four functions were found. Their pointers may be null otherwise, so
// addLoopback asks this first.
bool haveNice = false;

// F is deduced from the table's member, which gives the pointer its declared type. A missing name
// is noted and the search goes on, so one error can list them all.
template <typename F>
bool sym(void* lib, const char* name, F& f, std::string& missing) {
  f = reinterpret_cast<F>(dlsym(lib, name));
  if (!f) missing += std::string(missing.empty() ? "" : ", ") + name;
  return f != nullptr;
}

base::Error loadAll() {
  struct libSpec {
    const char* file;
    void* h = nullptr;
  };
  libSpec glib{"libglib-2.0.so.0"}, gobj{"libgobject-2.0.so.0"}, gst{"libgstreamer-1.0.so.0"},
      sdp{"libgstsdp-1.0.so.0"}, rtc{"libgstwebrtc-1.0.so.0"};
  std::string absent;
  for (libSpec* l : {&glib, &gobj, &gst, &sdp, &rtc}) {
    // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a capture, and
    // RTLD_GLOBAL lets libraries loaded later use these symbols. The handles are never closed,
    // since A points into the libraries.
    l->h = dlopen(l->file, RTLD_NOW | RTLD_GLOBAL);
    if (!l->h) absent += std::string(absent.empty() ? "" : ", ") + l->file;
  }
  if (!absent.empty()) return base::Errorf("the WebRTC libraries are missing (%s)", absent);
  std::string m;
// S(glib, g_free) becomes sym(glib.h, "g_free", A.g_free, m), so the name is written once for both
// the lookup and the member.
#define S(lib, name) sym(lib.h, #name, A.name, m)
  S(glib, g_free);
  S(glib, g_error_free);
  S(gobj, g_object_set);
  S(gobj, g_object_get);
  S(gobj, g_object_unref);
  S(gobj, g_error_get_type);
  S(gobj, g_signal_connect_data);
  S(gobj, g_signal_emit_by_name);
  S(gobj, g_signal_handlers_disconnect_matched);
  S(gst, gst_init_check);
  S(gst, gst_pipeline_new);
  S(gst, gst_element_factory_make);
  S(gst, gst_element_factory_find);
  S(gst, gst_object_unref);
  S(gst, gst_object_ref);
  S(gst, gst_bin_add);
  S(gst, gst_element_set_state);
  S(gst, gst_element_sync_state_with_parent);
  S(gst, gst_element_get_static_pad);
  S(gst, gst_element_get_bus);
  S(gst, gst_bus_set_sync_handler);
  S(gst, gst_message_get_structure);
  S(gst, gst_structure_get_name);
  S(gst, gst_pad_link);
  S(gst, gst_pad_get_direction);
  S(gst, gst_pad_get_current_caps);
  S(gst, gst_pad_query_caps);
  S(gst, gst_caps_from_string);
  S(gst, gst_caps_get_structure);
  S(gst, gst_caps_get_size);
  S(gst, gst_structure_get_string);
  S(gst, gst_structure_get);
  S(gst, gst_structure_has_field);
  S(gst, gst_mini_object_unref);
  S(gst, gst_promise_new);
  S(gst, gst_promise_wait);
  S(gst, gst_promise_get_reply);
  S(gst, gst_pad_add_probe);
  S(gst, gst_pad_remove_probe);
  S(gst, gst_pad_probe_info_get_buffer);
  S(gst, gst_pad_probe_info_get_buffer_list);
  S(gst, gst_buffer_get_size);
  S(gst, gst_buffer_extract);
  S(gst, gst_buffer_list_length);
  S(gst, gst_buffer_list_get);
  S(sdp, gst_sdp_message_new_from_text);
  S(sdp, gst_sdp_message_as_text);
  S(sdp, gst_sdp_message_free);
  S(rtc, gst_webrtc_session_description_new);
  S(rtc, gst_webrtc_session_description_free);
  S(rtc, gst_webrtc_session_description_get_type);
  // Returning here leaves m empty from now on, so m.empty() below speaks of libnice alone. A
  // missing libnice is no error: only loopback needs it.
  if (!m.empty()) return base::Errorf("the WebRTC libraries lack %s", m);
  libSpec nice{"libnice.so.10"};
  nice.h = dlopen(nice.file, RTLD_NOW | RTLD_GLOBAL);
  if (nice.h) {
    S(nice, nice_address_new);
    S(nice, nice_address_set_from_string);
    S(nice, nice_address_free);
    S(nice, nice_agent_add_local_address);
    haveNice = m.empty();
  }
#undef S
  GError* gerr = nullptr;
  if (!A.gst_init_check(nullptr, nullptr, &gerr)) {
    std::string why = gerr && gerr->message ? gerr->message : "unknown";
    if (gerr) A.g_error_free(gerr);
    return base::Errorf("GStreamer did not start: %s", why);
  }
  return {};
}

// The six H.264 codecs offered, with every RTCP feedback turned off.
std::string offeredCaps() {
  // Entry i gets payload type 102 + i, so 640c1f is 102 and 42001f is 107. The loop's count of 6
  // must change together with this list.
  static const char* profiles[] = {"640c1f", "64001f", "640032", "4d001f", "42e01f", "42001f"};
  std::string caps;
  for (int i = 0; i < 6; i++) {
    // A semicolon separates alternatives in a GStreamer caps string.
    if (i) caps += ";";
    caps += base::Sprintf(
        "application/x-rtp,media=(string)video,encoding-name=(string)H264,payload=(int)%d,"
        "clock-rate=(int)90000,level-asymmetry-allowed=(string)1,packetization-mode=(string)1,"
        "profile-level-id=(string)%s,rtcp-fb-nack=(boolean)false,"
        "rtcp-fb-nack-pli=(boolean)false,rtcp-fb-ccm-fir=(boolean)false,"
        "rtcp-fb-transport-cc=(boolean)false",
        102 + i, profiles[i]);
  }
  return caps;
}

// Waits for a promise's reply; the error when the reply carries one or none came.
base::Error awaitPromise(void* promise, const char* what, sessionDesc** offer = nullptr) {
  // Blocks until the promise is settled. It takes over the caller's reference and drops it at the
  // end on every path, so a promise must not be used after this call.
  int res = A.gst_promise_wait(promise);
  // The reply belongs to the promise, so everything needed from it is taken out before the unref
  // below.
  const void* reply = res == promiseReplied ? A.gst_promise_get_reply(promise) : nullptr;
  base::Error err;
  if (res != promiseReplied) {
    err = base::Errorf("%s: no reply", what);
  } else if (reply && A.gst_structure_has_field(reply, "error")) {
    GError* ge = nullptr;
    // This hands out a copy of the error, which is ours to free; its text goes into err first.
    A.gst_structure_get(reply, "error", A.g_error_get_type(), &ge, nullptr);
    err = base::Errorf("%s: %s", what, ge && ge->message ? ge->message : "refused");
    if (ge) A.g_error_free(ge);
  } else if (offer) {
    // The description is also a copy, and the caller frees it.
    if (!reply || !A.gst_structure_get(reply, "offer", A.gst_webrtc_session_description_get_type(),
                                       offer, nullptr))
      err = base::Errorf("%s: no description", what);
  }
  A.gst_mini_object_unref(promise);
  return err;
}

// The remote candidate's transport and address, from "candidate:F C TRANSPORT PRIO ADDR ...".
bool usableCandidate(const std::string& cand) {
  // Splits off the first five words. In "1 1 UDP 99 abc.local 5000 typ host" the third is UDP and
  // the fifth is abc.local, so that one is refused for its name.
  std::vector<std::string> f;
  size_t i = 0;
  while (i < cand.size() && f.size() < 5) {
    while (i < cand.size() && cand[i] == ' ') i++;
    size_t j = cand.find(' ', i);
    if (j == std::string::npos) j = cand.size();
    if (j > i) f.push_back(cand.substr(i, j - i));
    i = j;
  }
  if (f.size() < 5) return false;
  std::string transport = f[2];
  for (char& c : transport) c = char(std::tolower(static_cast<unsigned char>(c)));
  const std::string& addr = f[4];
  // A .local name would first have to be resolved by mDNS. The size test keeps the compare
  // position in range.
  bool mdns = addr.size() > 6 && addr.compare(addr.size() - 6, 6, ".local") == 0;
  // TCP candidates would be of no use, as start turns ICE over TCP off.
  return transport == "udp" && !mdns;
}

// One webrtcbin in a pipeline of its own. opMu_ puts the public calls in order, and the gate
// counts the events being handled, so close can free the pipeline with none of them still using
// it. An event callback must not call close on its own peer, because close would wait for that
// very callback to return.
class gstPeerImpl : public jetPeer {
 public:
  explicit gstPeerImpl(jetPeerEvents ev) : ev_(std::move(ev)) {}
  // close does nothing the second time, so an earlier call does no harm here.
  ~gstPeerImpl() override { close(); }

  base::Error start(const jetPeerSettings& settings);
  base::Result<std::string> offer() override;
  base::Error answer(const std::string& sdp) override;
  base::Error addCandidate(const base::OJson& candidateInit) override;
  void close() override;

 private:
  // Lets one event through unless the peer is closing; close waits for those inside.
  bool enter() {
    // Each true result needs exactly one leave(), or shutGate waits forever.
    std::lock_guard lk(gateMu_);
    if (gateShut_) return false;
    inside_++;
    return true;
  }
  void leave() {
    std::lock_guard lk(gateMu_);
    if (--inside_ == 0) gateCv_.notify_all();
  }
  void shutGate() {
    std::unique_lock lk(gateMu_);
    // Set before the wait, so no new event can get in and keep the count above zero.
    gateShut_ = true;
    gateCv_.wait(lk, [&] { return inside_ == 0; });
  }

  // Static because GStreamer calls them as plain C functions; the last argument is the peer that
  // was passed when they were connected.
  static void onCandidate(void*, unsigned mline, char* cand, void* self);
  static void onIceState(void*, void*, void* self);
  static void onPeerState(void*, void*, void* self);
  static void onPadAdded(void*, void* pad, void* self);
  static int onProbe(void* pad, void* info, void* self);
  static int onBus(void* bus, void* msg, void* self);
  void packet(void* buf);
  base::Error addLoopback(void* ice);

  jetPeerEvents ev_;
  void* pipe_ = nullptr;
  // Not owned separately once it is in pipe_: the pipeline then holds its reference.
  void* rtc_ = nullptr;
  void* bus_ = nullptr;
  std::mutex opMu_;  // serialises offer, answer, addCandidate and close; before gateMu_
  bool closed_ = false;
  // A lock of its own, because offer holds opMu_ while it waits for the stack; an event that
  // needed opMu_ could hold up the reply offer waits for.
  std::mutex midsMu_;  // guards mids_: offer writes it, candidates read it on the stack's threads
  std::vector<std::string> mids_;
  std::mutex gateMu_;
  std::condition_variable gateCv_;
  int inside_ = 0;
  bool gateShut_ = false;
  std::mutex padsMu_;  // guards probes_; taken inside the gate only
  std::vector<std::pair<void*, gulong>> probes_;
};

// May return an error with only part of the peer made. gstPeer then calls close, which checks what
// exists before releasing it.
base::Error gstPeerImpl::start(const jetPeerSettings& settings) {
  pipe_ = A.gst_pipeline_new(nullptr);
  rtc_ = A.gst_element_factory_make("webrtcbin", nullptr);
  if (!pipe_ || !rtc_) return base::Error::New("webrtcbin could not be made");
  // latency is an unsigned property in milliseconds, hence 50u. The bundle policy puts all media
  // on one transport.
  A.g_object_set(rtc_, "bundle-policy", bundleMax, "latency", 50u, nullptr);
  A.gst_bin_add(pipe_, rtc_);
  void* ice = nullptr;
  A.g_object_get(rtc_, "ice-agent", &ice, nullptr);
  if (!ice) return base::Error::New("webrtcbin has no ICE agent");
  A.g_object_set(ice, "ice-tcp", 0, nullptr);
  // The addresses must be in before offer sets the local description, which starts the gathering.
  // The error is kept aside so that the reference to the agent is dropped either way.
  base::Error lerr = settings.allowLoopback ? addLoopback(ice) : base::Error();
  A.g_object_unref(ice);
  if (lerr) return lerr;

  void* caps = A.gst_caps_from_string(offeredCaps().c_str());
  if (!caps) return base::Error::New("the H.264 codecs could not be described");
  void* trans = nullptr;
  // No media is fed into this webrtcbin, so without a transceiver its offer would have no video
  // section. Receive-only says that the peer sends none.
  A.g_signal_emit_by_name(rtc_, "add-transceiver", dirRecvOnly, caps, &trans);
  A.gst_mini_object_unref(caps);
  if (!trans) return base::Error::New("the video transceiver could not be added");
  A.gst_object_unref(trans);

  // GObject takes a handler as void (*)() and calls it with the signal's own arguments, so each
  // handler's parameters must match its signal.
  auto cb = [](auto f) { return reinterpret_cast<void (*)()>(f); };
  // Connected before the pipeline plays, so that early events are seen. All four pass this as
  // data, by which close later finds and disconnects them.
  A.g_signal_connect_data(rtc_, "on-ice-candidate", cb(&onCandidate), this, nullptr, 0);
  A.g_signal_connect_data(rtc_, "notify::ice-connection-state", cb(&onIceState), this, nullptr, 0);
  A.g_signal_connect_data(rtc_, "notify::connection-state", cb(&onPeerState), this, nullptr, 0);
  A.g_signal_connect_data(rtc_, "pad-added", cb(&onPadAdded), this, nullptr, 0);
  // Messages are looked at here and dropped, so none pile up without a main loop.
  bus_ = A.gst_element_get_bus(pipe_);
  if (bus_) A.gst_bus_set_sync_handler(bus_, &onBus, this, nullptr);
  // Comes last, because events may arrive on other threads from here on.
  if (A.gst_element_set_state(pipe_, statePlaying) == stateChangeFailure)
    return base::Error::New("webrtcbin did not start");
  return {};
}

// libnice gathers no loopback candidates, and once an address is added it uses only the added
// ones: so every interface address goes in, loopback included.
base::Error gstPeerImpl::addLoopback(void* ice) {
  if (!haveNice) return base::Error::New("loopback candidates need libnice10");
  void* agent = nullptr;
  A.g_object_get(ice, "agent", &agent, nullptr);
  if (!agent) return base::Error::New("the ICE agent has no libnice agent");
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) == 0) {
    for (ifaddrs* i = ifs; i; i = i->ifa_next) {
      if (!i->ifa_addr) continue;
      int fam = i->ifa_addr->sa_family;
      // The list also holds entries of other families, such as link-layer ones, which have no IP
      // address.
      if (fam != AF_INET && fam != AF_INET6) continue;
      char host[NI_MAXHOST];
      socklen_t len = fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
      // NI_NUMERICHOST avoids name lookups and gives the numeric text that
      // nice_address_set_from_string takes.
      if (getnameinfo(i->ifa_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
        continue;
      std::string h = host;
      if (h.find('%') != std::string::npos) continue;  // link-local with a scope
      void* a = A.nice_address_new();
      if (A.nice_address_set_from_string(a, h.c_str())) A.nice_agent_add_local_address(agent, a);
      A.nice_address_free(a);
    }
    freeifaddrs(ifs);
  }
  A.g_object_unref(agent);
  return {};
}

base::Result<std::string> gstPeerImpl::offer() {
  std::lock_guard lk(opMu_);
  if (closed_) return {"", base::Error::New("the peer is closed")};
  void* p = A.gst_promise_new();
  A.g_signal_emit_by_name(rtc_, "create-offer", nullptr, p);
  sessionDesc* desc = nullptr;
  // From here on desc is ours and must be freed; an error here means there is none.
  if (base::Error err = awaitPromise(p, "create the offer", &desc)) return {"", err};
  char* text = A.gst_sdp_message_as_text(desc->sdp);
  std::string sdp = text ? text : "";
  // The text was allocated by GLib, so it goes back through g_free once copied.
  A.g_free(text);
  // The media ids by m-line, for the candidates sent. Set before the local description, which
  // starts the gathering: its candidates come on the stack's threads.
  std::vector<std::string> mids;
  for (size_t i = 0; i < sdp.size();) {
    size_t e = sdp.find('\n', i);
    if (e == std::string::npos) e = sdp.size();
    std::string line = sdp.substr(i, e - i);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The position in mids is the m-line's number. The empty entry keeps later numbers right when
    // a section has no mid: one section with a=mid:video0 gives {"video0"}.
    if (line.rfind("m=", 0) == 0) mids.push_back("");
    // An a=mid line before the first m= line belongs to no section and is passed over.
    if (line.rfind("a=mid:", 0) == 0 && !mids.empty()) mids.back() = line.substr(6);
    i = e + 1;
  }
  {
    std::lock_guard mk(midsMu_);
    mids_ = std::move(mids);
  }
  void* p2 = A.gst_promise_new();
  A.g_signal_emit_by_name(rtc_, "set-local-description", desc, p2);
  base::Error err = awaitPromise(p2, "set the offer");
  // The signal does not take the description over, so it is freed whether or not it was accepted.
  A.gst_webrtc_session_description_free(desc);
  if (err) return {"", err};
  return {sdp, {}};
}

base::Error gstPeerImpl::answer(const std::string& sdp) {
  std::lock_guard lk(opMu_);
  if (closed_) return base::Error::New("the peer is closed");
  void* msg = nullptr;
  if (A.gst_sdp_message_new_from_text(sdp.c_str(), &msg) != 0 || !msg)
    return base::Error::New("the SDP does not parse");
  void* desc = A.gst_webrtc_session_description_new(sdpAnswer, msg);  // takes msg
  void* p = A.gst_promise_new();
  A.g_signal_emit_by_name(rtc_, "set-remote-description", desc, p);
  base::Error err = awaitPromise(p, "set the answer");
  // Frees msg too, as desc owns it since it was made.
  A.gst_webrtc_session_description_free(desc);
  return err;
}

base::Error gstPeerImpl::addCandidate(const base::OJson& init) {
  std::lock_guard lk(opMu_);
  if (closed_) return base::Error::New("the peer is closed");
  const base::OJson* c = base::Field(init, "candidate");
  if (!c || !c->is_string()) return base::Error::New("no candidate");
  std::string cand = c->get<std::string>();
  // The prefix is taken off so that usableCandidate sees the fields at fixed places, and put back
  // for webrtcbin. Input with and without it therefore gives the same result.
  std::string bare = cand.rfind("candidate:", 0) == 0 ? cand.substr(10) : cand;
  if (!usableCandidate(bare)) return base::Error::New("not a UDP candidate with an address");
  // Stays 0 when the index is absent or not an unsigned number; start adds a single transceiver,
  // so 0 is the video section.
  unsigned mline = 0;
  if (const base::OJson* ml = base::Field(init, "sdpMLineIndex"); ml && ml->is_number_unsigned())
    mline = ml->get<unsigned>();
  std::string full = "candidate:" + bare;
  // This signal is sent without a promise, so success only means the candidate was handed on.
  A.g_signal_emit_by_name(rtc_, "add-ice-candidate", mline, full.c_str());
  return {};
}

// The order counts: shut the gate, disconnect the handlers, remove the probes and the bus handler,
// then stop and release the pipeline. opMu_ is held throughout, so no offer or answer is under
// way, and later ones see closed_.
void gstPeerImpl::close() {
  std::lock_guard lk(opMu_);
  if (closed_) return;
  closed_ = true;
  // An event that still arrives after this finds enter() false and leaves the peer's members
  // alone.
  shutGate();
  if (rtc_)
    A.g_signal_handlers_disconnect_matched(rtc_, signalMatchData, 0, 0, nullptr, nullptr, this);
  // padsMu_ is not needed here: probes_ is filled only inside the gate, which is now shut and
  // empty.
  for (auto& [pad, id] : probes_) {
    A.gst_pad_remove_probe(pad, id);
    A.gst_object_unref(pad);
  }
  probes_.clear();
  if (bus_) {
    A.gst_bus_set_sync_handler(bus_, nullptr, nullptr, nullptr);
    A.gst_object_unref(bus_);
    bus_ = nullptr;
  }
  if (pipe_) {
    // An element must be back in the NULL state before its last reference goes; the change also
    // stops its streaming threads.
    A.gst_element_set_state(pipe_, stateNull);
    A.gst_object_unref(pipe_);  // owns rtc_ once added
  } else if (rtc_) {
    A.gst_object_unref(rtc_);
  }
  pipe_ = rtc_ = nullptr;
}

void gstPeerImpl::onCandidate(void*, unsigned mline, char* cand, void* self) {
  auto* me = static_cast<gstPeerImpl*>(self);
  // enter() is tested last, so an empty candidate returns without owing a leave().
  if (!cand || !*cand || !me->enter()) return;
  base::OJson init = base::OJson::object();
  std::string c = cand;
  init["candidate"] = c.rfind("candidate:", 0) == 0 ? c : "candidate:" + c;
  std::string mid;
  {
    std::lock_guard mk(me->midsMu_);
    // An m-line outside the list, or one without a mid, leaves mid empty; sdpMid is then omitted
    // and the index alone names the section.
    if (mline < me->mids_.size()) mid = me->mids_[mline];
  }
  if (!mid.empty()) init["sdpMid"] = mid;
  init["sdpMLineIndex"] = mline;
  if (me->ev_.localCandidate) me->ev_.localCandidate(init);
  me->leave();
}

void gstPeerImpl::onIceState(void*, void*, void* self) {
  auto* me = static_cast<gstPeerImpl*>(self);
  if (!me->enter()) return;
  // The notify signal carries no value, so the property is read. If that gives nothing, -1 fails
  // the range check below.
  int st = -1;
  A.g_object_get(me->rtc_, "ice-connection-state", &st, nullptr);
  // Indexed by GStreamer's enum value, so the order must stay: 4 is failed and 5 is disconnected.
  static const char* names[] = {"new",    "checking",     "connected", "completed",
                                "failed", "disconnected", "closed"};
  if (st >= 0 && st < 7 && me->ev_.iceState) me->ev_.iceState(names[st]);
  me->leave();
}

void gstPeerImpl::onPeerState(void*, void*, void* self) {
  auto* me = static_cast<gstPeerImpl*>(self);
  if (!me->enter()) return;
  int st = -1;
  A.g_object_get(me->rtc_, "connection-state", &st, nullptr);
  // Not the order of the ICE table: here 3 is disconnected and 4 is failed, so the two cannot
  // share one.
  static const char* names[] = {"new",          "connecting", "connected",
                                "disconnected", "failed",     "closed"};
  if (st >= 0 && st < 6 && me->ev_.peerState) me->ev_.peerState(names[st]);
  me->leave();
}

void gstPeerImpl::onPadAdded(void*, void* pad, void* self) {
  auto* me = static_cast<gstPeerImpl*>(self);
  // Only source pads carry received media. The direction is tested before enter(), so that return
  // owes no leave().
  if (A.gst_pad_get_direction(pad) != padSrc || !me->enter()) return;
  std::string mime;
  void* caps = A.gst_pad_get_current_caps(pad);
  // A new pad may have no caps set yet; the query then tells what it could carry.
  if (!caps) caps = A.gst_pad_query_caps(pad, nullptr);
  if (caps) {
    if (A.gst_caps_get_size(caps) > 0) {
      const void* s = A.gst_caps_get_structure(caps, 0);
      const char* media = A.gst_structure_get_string(s, "media");
      const char* enc = A.gst_structure_get_string(s, "encoding-name");
      // media "video" with encoding-name "H264" gives video/H264. Both strings belong to the caps,
      // so they are copied before the unref.
      mime = std::string(media ? media : "video") + "/" + (enc ? enc : "unknown");
    }
    A.gst_mini_object_unref(caps);
  }
  // The stream must end somewhere for packets to flow; the probe reads them on the way.
  void* sink = A.gst_element_factory_make("fakesink", nullptr);
  if (sink) {
    // sync off takes buffers as they come instead of waiting for the clock; async off keeps a sink
    // without data from holding up the pipeline's state change.
    A.g_object_set(sink, "sync", 0, "async", 0, nullptr);
    A.gst_bin_add(me->pipe_, sink);
    // The pipeline already runs, but a new element starts in the NULL state and would not accept
    // data.
    A.gst_element_sync_state_with_parent(sink);
    void* sinkPad = A.gst_element_get_static_pad(sink, "sink");
    if (sinkPad) {
      A.gst_pad_link(pad, sinkPad);
      A.gst_object_unref(sinkPad);
    }
  }
  // Called before the probe is added, so the callback hears of a track before its first packet.
  if (me->ev_.track) me->ev_.track(mime);
  gulong id = A.gst_pad_add_probe(pad, probeBuffer | probeBufferList, &onProbe, me, nullptr);
  if (id) {
    std::lock_guard lk(me->padsMu_);
    // The extra reference keeps the pad valid until close has removed the probe, and close then
    // drops it.
    me->probes_.push_back({A.gst_object_ref(pad), id});
  }
  me->leave();
}

void gstPeerImpl::packet(void* buf) {
  size_t n = A.gst_buffer_get_size(buf);
  std::string pkt(n, '\0');
  // extract returns how many bytes it copied, and the string is cut to that.
  pkt.resize(A.gst_buffer_extract(buf, 0, pkt.data(), n));
  if (ev_.rtp) ev_.rtp(pkt);
}

int gstPeerImpl::onProbe(void*, void* info, void* self) {
  auto* me = static_cast<gstPeerImpl*>(self);
  if (!me->enter()) return probeOK;
  // The probe is set for single buffers and for lists, and both must be read or packets would be
  // missed. The buffers stay the pad's, so none is released here.
  if (void* buf = A.gst_pad_probe_info_get_buffer(info)) {
    me->packet(buf);
  } else if (void* list = A.gst_pad_probe_info_get_buffer_list(info)) {
    unsigned n = A.gst_buffer_list_length(list);
    for (unsigned i = 0; i < n; i++) me->packet(A.gst_buffer_list_get(list, i));
  }
  me->leave();
  return probeOK;
}

int gstPeerImpl::onBus(void*, void* msg, void* self) {
  auto* me = static_cast<gstPeerImpl*>(self);
  const void* s = A.gst_message_get_structure(msg);
  const char* name = s ? A.gst_structure_get_name(s) : nullptr;
  // enter() stands last in the condition, so it is counted only for an error message, the one case
  // that reaches leave().
  if (name && std::string(name) == "GstMessageError" && me->enter()) {
    if (me->ev_.peerState) me->ev_.peerState("failed");
    me->leave();
  }
  // A dropped message is the handler's to free; kept, it would hold its source and so the
  // whole pipeline, with its threads and sockets, past close.
  A.gst_mini_object_unref(msg);
  return busDrop;
}

}  // namespace

base::Error gstLoad() {
  std::call_once(loadOnce, [] { loadErr = loadAll(); });
  return loadErr;
}

base::Error gstProbe() {
  if (base::Error err = gstLoad()) return err;
  std::string missing;
  // onPadAdded makes the fakesink, and webrtcbin makes the other helpers itself from several
  // plugins. Without this check a missing one would show only once a connection is tried.
  for (const char* el : {"webrtcbin", "fakesink", "nicesrc", "dtlsdec", "srtpdec", "rtpbin"}) {
    void* f = A.gst_element_factory_find(el);
    if (f) {
      // A found factory comes with a reference, which is given back at once.
      A.gst_object_unref(f);
    } else {
      missing += std::string(missing.empty() ? "" : ", ") + el;
    }
  }
  if (!missing.empty()) return base::Errorf("the GStreamer elements %s are missing", missing);
  return {};
}

base::Result<std::unique_ptr<jetPeer>> gstPeer(const jetPeerSettings& settings, jetPeerEvents ev) {
  if (base::Error err = gstLoad()) return {nullptr, err};
  auto p = std::make_unique<gstPeerImpl>(std::move(ev));
  if (base::Error err = p->start(settings)) {
    // Undoes whatever start had made before it failed; the destructor's own close then finds
    // nothing left to do.
    p->close();
    return {nullptr, err};
  }
  return {std::move(p), {}};
}

}  // namespace vantoric
