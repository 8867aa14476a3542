// fuzz_relay.cpp: requests as a phone sends them once its channel is open, handled by a relay
// built in this process on a state directory of its own. The first byte chooses the peer: even,
// a paired device that manages the relay; odd, an unknown key (which may pair with the open code
// 1D3RYDERT4 or join). The rest is one request per line. The state files are put back as they
// were before each input, so an input does the same whatever ran before it.
//
// Requests that reach machines or KVMs over the network (check, wake, scan, power, picture,
// watch-picture, kvm-console) are left out: nothing here answers them, and their waits would
// only slow the fuzzer down.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "base/json.h"
#include "base/time.h"
#include "channel/crypto.h"
#include "channel/session.h"
#include "fuzz_stream.h"
#include "relay/server.h"
#include "relay/store/store.h"

namespace vantoric::fuzz {
namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct world {
  std::string dir;
  std::unique_ptr<relayStore> st;
  std::unique_ptr<relay> r;
  std::string knownPub, knownID, strangerPub;
  std::map<std::string, std::string> files;  // the state directory as it was at the start
  homeFile home;

  world() {
    dir = runDir();
    // A home with one machine, so that requests naming it find it.
    std::ofstream(dir + "/home.json") << R"({"place":"home","rev":1,"machines":[)"
                                      << R"({"id":"m1","name":"one","host":"192.0.2.10",)"
                                      << R"("port":22,"user":"me","mac":"02:00:00:00:00:01"}]})";
    st = std::make_unique<relayStore>(dir, int(geteuid()));
    auto [keys, perr] = st->prepare();
    if (perr) std::abort();
    auto t0 = std::chrono::system_clock::now();
    knownPub = channel::GenerateP256().value.PublicPoint();
    strangerPub = channel::GenerateP256().value.PublicPoint();
    deviceRec rec;
    rec.Name = "phone";
    auto [d, derr] = st->addDeviceWith(knownPub, t0, rec);
    if (derr) std::abort();
    knownID = d.ID;
    int64_t far = base::Unix(t0) + 10 * 365 * 86400;
    if (st->openPairing("1D3RYDERT4", far, 0)) std::abort();
    auto [rp, rerr] = newRelay(*st, keys.id, keys.signer, keys.sshLine, keys.host, 7420,
                               10 * base::Second, base::LogFunc([](const std::string&) {}));
    if (rerr) std::abort();
    r = std::move(rp);
    r->ifaces = [] { return base::Result<std::vector<ifaceInfo>>{{}, {}}; };
    home = r->homeCopy();
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.is_regular_file()) files[e.path().filename()] = slurp(e.path());
  }

  // Puts the state directory and the relay's home back as they were.
  void reset() {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      auto name = e.path().filename().string();
      auto it = files.find(name);
      if (it == files.end()) {
        std::filesystem::remove_all(e.path());
      } else if (slurp(e.path()) != it->second) {
        std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << it->second;
      }
    }
    for (const auto& [name, data] : files)
      if (!std::filesystem::exists(dir + "/" + name))
        std::ofstream(dir + "/" + name, std::ios::binary) << data;
    r->restoreHome(home);
  }
};

world& theWorld() {
  static world* w = new world;  // outlives every input; never torn down
  return *w;
}

bool leftOut(std::string_view line) {
  static const std::set<std::string> away = {"check",   "wake",          "scan",       "power",
                                             "picture", "watch-picture", "kvm-console"};
  auto [req, err] = base::ParseJSON(line);
  if (err || !req.is_object()) return false;
  const base::OJson* t = base::Field(req, "t");
  return t && t->is_string() && away.count(t->get<std::string>());
}

}  // namespace
}  // namespace vantoric::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantoric;
  using namespace vantoric::fuzz;
  world& w = theWorld();
  w.reset();
  Input in(data, size);
  bool known = in.byte() % 2 == 0;
  auto stream = std::make_shared<BufferStream>("");
  // The pairing proofs are bound to the transcript hash: a fixed one lets a seed hold a proof.
  const std::string key(32, '\x42'), th2(32, '\x07');
  auto c = std::make_shared<srvConn>();
  c->r = w.r.get();
  c->remote = stream->RemoteAddr();
  c->sess =
      std::make_unique<channel::Session>(stream, known ? w.knownPub : w.strangerPub, th2, key, key);
  if (known) c->becomeDevice(w.knownID, "phone");
  w.r->track(stream, c);
  if (c->startWriter()) {
    while (!in.empty()) {
      std::string line(in.piece());
      if (leftOut(line)) continue;
      if (c->handle(line) == after::close) break;
    }
    c->stopWriter();
  }
  w.r->untrack(stream.get());
  stream->Close();
  return 0;
}
