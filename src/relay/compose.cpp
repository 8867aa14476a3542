// compose.cpp: building the relay from its store, running it, and the relay command.
#include "relay/server.h"

#include <csignal>
#include <algorithm>
#include <cmath>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/format.h"
#include "channel/crypto.h"
#include "channel/handshake.h"
#include "base/version.h"
#include "relay/reach/addresses.h"
#include "relay/reach/find.h"
#include "relay/kvm/mqtt_logins.h"
#include "relay/machines/phonekeys.h"
#include "relay/state_fit.h"
#include "base/signals.h"
#include "base/task.h"

namespace vantoric {

using base::Error;
using base::Errorf;
using base::Json;
using base::OJson;

// ---- start-up and run loop ----

base::Result<std::unique_ptr<relay>> newRelay(relayStore& st, const channel::Identity& id,
                                              sshSigner signer, const std::string& sshLine,
                                              const std::string& host, int port,
                                              base::Duration every, base::LogFunc logf) {
  auto r = std::make_unique<relay>();
  r->st = &st;
  r->id = id;
  r->signer = std::move(signer);
  r->sshLine = sshLine;
  r->host = host;
  r->port = port;
  r->every = every;
  r->logf = std::move(logf);
  r->strangerLog.mono = [rp = r.get()] { return rp->mono(); };

  auto [seal, serr] = st.sealKey();
  if (serr) return {nullptr, serr};
  r->seal = seal;
  r->sealPub = base::Base64RawURL(seal.PublicPoint());

  r->w = std::make_unique<watcher>();
  relay* rp = r.get();
  r->w->now = [rp] { return rp->now(); };
  r->w->mono = [rp] { return rp->mono(); };
  r->w->logf = r->logf;
  r->w->sleep = [rp](std::stop_token s, base::Duration d) { return rp->sleep(s, d); };
  r->w->signer = r->signer;
  r->w->hist = &r->hist;
  r->w->probeTimeout = 2 * base::Second;
  r->w->connectTimeout = 5 * base::Second;
  r->w->cmdTimeout = 10 * base::Second;
  usePhoneKeyStore(st, *r->w);

  // Link connections take the server's road: the same places, table and handleConn.
  r->backend.st = &st;
  r->backend.id = &r->id;
  r->backend.tasks = &r->tasks;
  r->backend.logf = r->logf;
  r->backend.now = [rp] { return rp->now(); };
  r->backend.mono = [rp] { return rp->mono(); };
  r->backend.sleep = [rp](std::stop_token s, base::Duration d) { return rp->sleep(s, d); };
  r->backend.strangerLog.mono = [rp] { return rp->mono(); };
  r->backend.srv = {
      .acquire = [rp](const std::shared_ptr<base::Stream>& s) { return rp->acquire(s, true); },
      .release = [rp](base::Stream* s) { rp->release(s); },
      .track = [rp](const std::shared_ptr<base::Stream>& s) { rp->track(s, nullptr); },
      .untrack = [rp](base::Stream* s) { rp->untrack(s); },
      .handleConn = [rp](std::shared_ptr<base::Stream> s) { rp->handleConn(std::move(s)); },
  };

  r->mqtt = std::make_unique<mqttBroker>();
  r->mqtt->logf = r->logf;
  r->mqtt->mono = [rp] { return rp->mono(); };
  r->mqtt->changed = [rp](const std::string& id) {
    rp->jp->poke(id);
    rp->pushState();
  };
  r->mqtt->onDC = [rp](const std::string& id, bool on, double v, double a, double w) {
    if (rp->kv->setDC(id, on, v, a, w)) rp->pushState();
  };
  r->mqtt->onSessions = [rp](const std::string& id) {
    if (rp->jp->poke(id)) rp->pushState();
  };

  r->kv = std::make_unique<kvmReader>();
  r->kv->seal = r->seal;
  r->kv->logf = r->logf;
  r->kv->now = [rp] { return rp->now(); };
  r->kv->mono = [rp] { return rp->mono(); };
  r->kv->sleep = [rp](std::stop_token s, base::Duration d) { return rp->sleep(s, d); };
  r->kv->callTimeout = 5 * base::Second;
  r->kv->afterRound = [rp] { rp->pushState(); };
  r->kv->mqtt = r->mqtt.get();

  r->jp = std::make_unique<jetPics>();
  r->jp->kv = r->kv.get();
  r->jp->mqtt = r->mqtt.get();
  r->jp->logf = r->logf;
  r->jp->now = [rp] { return rp->now(); };
  r->jp->mono = [rp] { return rp->mono(); };
  r->jp->changed = [rp] { rp->pushState(); };
  r->jp->write = [rp](const base::Json& j) { return rp->st->writeJSON("jetkvm.json", j); };
  r->kv->jetViewOf = [rp](const std::string& id) { return rp->jp->view(id); };
  r->kv->jetLatest = [rp](const std::string& id) { return rp->jp->latest(id); };

  auto [home, herr] = loadHome(st);
  if (herr) return {nullptr, herr};
  r->home = std::move(home);
  r->w->setHome(r->home.machines);
  r->kv->setHome(r->home.machines);
  r->jp->setHome(r->home.machines);
  if (Error err = r->loadLogins()) return {nullptr, err};

  OJson tokens = OJson::object();
  auto [tfound, terr] = st.readJSON("jetkvm.json", tokens);
  if (terr || (tfound && !tokens.is_object())) {
    r->logf("jetkvm.json is not readable, starting empty");
    // Aside before load, which saves at once.
    setAsideLogged(st, "jetkvm.json", terr ? terr : Error::New("jetkvm.json: wrong type"), r->logf);
    tokens = OJson::object();
  }
  r->jp->load(tokens);

  OJson saved;
  auto [found, hrerr] = st.readJSON("history.json", saved);
  if (!hrerr && found) {
    auto [points, perr] = historyFromJSON(saved);
    if (perr) {
      hrerr = perr;
    } else {
      r->hist.load(points, r->now());
    }
  }
  if (hrerr) {
    // The next save would write over a day of points that may still be mended by hand.
    r->logf("history.json is not readable, starting empty");
    setAsideLogged(st, "history.json", hrerr, r->logf);
  }
  return {std::move(r), {}};
}

void relay::run(std::stop_token stop, base::Listener& l) {
  std::stop_callback stopTasks(stop, [this] { tasks.Stop(); });
  tasks.Go("rounds", [this](std::stop_token tok) {
    for (;;) {
      w->round(tok);
      afterRound();
      if (!sleep(tok, every)) return;
    }
  });
  // The KVM reader's rounds, on the same period; a round is never cut short.
  tasks.Go("kvm rounds", [this](std::stop_token tok) {
    for (;;) {
      kv->round();
      if (!kv->sleep(tok, every)) return;
    }
  });
  backend.setLinkUp(false);
  if (!backend.addr.empty())
    tasks.Go("link", [this](std::stop_token tok) { backend.runLink(tok); });
  if (find) tasks.Go("find", [this](std::stop_token tok) { serveFind(tok, *find); });
  if (mqtt->listening()) tasks.Go("mqtt", [this](std::stop_token tok) { mqtt->serve(tok); });
  tasks.Go("jetkvm pictures", [this](std::stop_token tok) { jp->loop(tok); });
  serve(stop, l);
  tasks.Stop();
  tasks.Wait();
  kv->stop();
  saveHistory();
}

Error runRelay(relayStore& st, const std::string& listen, base::Duration every,
               const base::WriteFunc& logw, bool noFind, bool noBackend,
               const std::string& mqttAddr, const std::string& linkAddr,
               std::optional<std::stop_token> ctx, const std::function<void()>& ready) {
  base::LogFunc logf = base::NewLogger(logw);
  auto [keys, perr] = st.prepare();
  if (perr) return perr;
  auto [listener, lerr] = base::ListenTCP(listen);
  if (lerr) return lerr;
  auto [r, rerr] = newRelay(st, keys.id, keys.signer, keys.sshLine, keys.host, listener->Port(),
                            every, logf);
  if (rerr) return rerr;
  if (!noBackend) r->backend.addr = linkAddr;
  if (!noFind) {
    auto [pc, ferr] = listenFindUDP(findListenAddr(listen, listener->Port()));
    if (ferr) {
      logf("not answering finds: %v", ferr);
    } else {
      r->find = std::move(pc);
    }
  }
  if (!mqttAddr.empty() && mqttAddr != "off") {
    auto [ml, merr] = base::ListenTCP(mqttAddr);
    if (merr) {
      logf("mqtt: not listening on %s: %v; the JetKVMs' LEDs and power are off", mqttAddr, merr);
    } else {
      r->mqtt->attach(std::move(ml));
    }
  }

  std::optional<signalStop> sigs;
  std::stop_token stop;
  if (ctx) {
    stop = *ctx;
  } else {
    sigs.emplace(std::initializer_list<int>{SIGINT, SIGTERM});
    stop = sigs->token();
  }
  // JetKVM pictures: each capture runs in a child of this very executable, so the relay never
  // loads the WebRTC stack; a run of that child first tells, in the background since starting
  // GStreamer takes seconds and once the home has a JetKVM, whether it can work here. Started
  // once the stop signals are blocked, so that none of them lands on this thread.
  r->jp->deciding();
  relay* rp = r.get();
  // GStreamer keeps its list of plugins in the home directory, which the service may not write;
  // without it every capture would look through all plugins again. The state directory will do.
  std::vector<std::string> gstEnv;
  if (!std::getenv("GST_REGISTRY_1_0"))
    gstEnv.push_back("GST_REGISTRY_1_0=" + st.dir + "/gstreamer-registry.bin");
  std::jthread probe([rp, logf, gstEnv](std::stop_token tok) {
    if (!rp->jp->awaitJetKVM(tok)) return;
    const std::string self = "/proc/self/exe";
    if (Error cerr = jetProbeCapture(self, 60 * base::Second, tok, gstEnv)) {
      if (tok.stop_requested()) return;
      rp->jp->setCapture(nullptr, jetNoCaptureLine(cerr));
    } else {
      jetChildCaptures c = jetChildCapture(self, false, logf, gstEnv);
      rp->jp->setCapture(std::move(c.capture), "", std::move(c.rest));
    }
  });
  logf("version %s, relay %s, listening on %s, state in %s", version, r->id.ID(), listener->Addr(),
       st.dir);
  if (r->find) logf("answering finds on udp %s", r->find->LocalAddr());
  if (int mp = r->mqtt->listening()) logf("mqtt: JetKVMs connect on port %d", mp);
  if (!r->backend.addr.empty())
    logf("the link to the backend is kept while an account or a pairing needs it");
  if (ready) ready();
  r->run(stop, *listener);
  probe.request_stop();
  probe.join();
  logf("stopped");
  sigs.reset();
  r->find.reset();
  listener->Close();
  return {};
}

}  // namespace vantoric
