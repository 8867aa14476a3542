// phone.cpp: vantoric-phone: a command-line phone for trying a relay by hand and for scripts. It
// keeps its own P-256 key in a PEM file, connects to a relay, can pair with a code or join with an
// admission key, sends each JSON line typed on standard input as one request, and prints every
// reply and state push as one line on standard output.
#include "support/phone.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/format.h"
#include "base/json.h"
#include "base/net.h"
#include "base/text.h"
#include "channel/code.h"
#include "channel/crypto.h"
#include "base/file.h"
#include "channel/identity.h"
#include "base/flags.h"
#include "relay/store/store.h"

namespace vantoric {
namespace {

using base::Error;
using base::OJson;
using base::Sprintf;

const char* const usageText =
    "usage: vantoric-phone [--key phone.pem] [--pair CODE --name NAME] HOST:PORT\n"
    "       vantoric-phone [--key phone.pem] --pair PAIRING-ADDRESS --name NAME [HOST:PORT]\n"
    "       vantoric-phone [--key phone.pem] --join ADMISSION.pem --name NAME [--role use] "
    "HOST:PORT\n"
    "       vantoric-phone [--key FILE] key\n"
    "       vantoric-phone open-pairing --state DIR [--for 10m]   (development aid)\n"
    "Connected, each line on standard input is sent as one request; every reply and state\n"
    "push is printed as one line. At the end of the input it waits for the pending replies.\n"
    "CODE is as relay pair shows it (1D3RY-DERT4, in either case); PAIRING-ADDRESS is the\n"
    "vantoric-relay: text of its QR code, whose relay key is checked and whose addresses are\n"
    "tried in order when HOST:PORT is not given.";

// A ping id no person types; its replies are not printed.
constexpr int64_t keepAliveID = -7420;

// Reads the key at path, or makes one there when the file does not exist.
base::Result<phone::Key> loadOrCreateKey(const std::string& path) {
  auto [data, rerr] = base::ReadFile(path);
  if (rerr && !base::IsNotExist(rerr)) return {{}, rerr};
  if (rerr) {
    phone::Key k = phone::Key::New();
    auto [der, merr] = channel::MarshalPKCS8(k.priv);
    if (merr) return {{}, merr};
    auto [created, werr] = base::WriteFileNew(path, channel::EncodePEMKey(der), 0600);
    if (werr) return {{}, werr};
    if (!created) return loadOrCreateKey(path);  // another run made it meanwhile
    return {k, {}};
  }
  std::string der;
  if (!channel::DecodeFirstPEM(data, &der)) return {{}, base::Errorf("%s: not a PEM file", path)};
  auto [priv, perr] = channel::ParsePKCS8(der);
  if (perr) return {{}, base::Errorf("%s: %w", path, perr)};
  if (!priv.IsP256()) return {{}, base::Errorf("%s: not a P-256 key", path)};
  return {phone::Key{priv, priv.PublicPoint()}, {}};
}

// Standard output shared by the reader and the main task; one line per write.
class printer {
 public:
  void line(const std::string& s) {
    std::lock_guard lk(mu_);
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mu_;  // guards stdout
};

void note(const std::string& s) { std::fprintf(stderr, "vantoric-phone: %s\n", s.c_str()); }

// The id of a request or reply into *id, when it has an integer one.
bool idOf(const OJson& v, int64_t* id) {
  const OJson* f = base::Field(v, "id");
  if (!f || !f->is_number_integer()) return false;
  *id = f->get<int64_t>();
  return true;
}

// Replies the phone still waits for, by id.
class pendingSet {
 public:
  void add(int64_t id) {
    std::lock_guard lk(mu_);
    ids_.insert(id);
  }
  void done(int64_t id) {
    std::lock_guard lk(mu_);
    ids_.erase(id);
    cv_.notify_all();
  }
  void closed() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // Waits until nothing is pending or the connection ended.
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ids_.empty() || closed_; });
  }

 private:
  std::mutex mu_;  // guards ids_ and closed_
  std::condition_variable cv_;
  std::set<int64_t> ids_;
  bool closed_ = false;
};

// Sends one request and returns the reply that carries its id (state pushes are printed).
base::Result<OJson> exchange(phone::Conn& c, printer& out, const OJson& req) {
  if (Error err = c.Send(base::JSONCompact(req))) return {{}, err};
  for (;;) {
    auto [text, err] = c.Recv();
    if (err) return {{}, base::Errorf("the relay closed the connection: %w", err)};
    out.line(text);
    auto [v, perr] = base::ParseJSON(text);
    if (!perr && v.is_object() && v.value("t", "") != "state") return {v, {}};
  }
}

// The first of addrs that answers the handshake, and, when wantRelay is given, is that relay.
// A relay with another key is never asked to pair: the code would go to the wrong relay.
base::Result<std::unique_ptr<phone::Conn>> connectAny(const std::vector<std::string>& addrs,
                                                      const phone::Key& key,
                                                      const std::string& wantRelay) {
  Error last;
  for (const auto& addr : addrs) {
    auto [s, derr] = base::DialTCP(addr, 10 * base::Second);
    if (derr) {
      last = derr;
    } else if (auto [c, herr] = phone::Connect(std::shared_ptr<base::Stream>(std::move(s)), key);
               herr) {
      last = base::Errorf("handshake: %w", herr);
    } else if (!wantRelay.empty() && c->RelayKey() != wantRelay) {
      c->Close();
      last = base::Errorf("%s is relay %s, not %s of the pairing address; not pairing", addr,
                          channel::ID(c->RelayKey()), channel::ID(wantRelay));
    } else {
      return {std::move(c), {}};
    }
    if (addrs.size() > 1) note(Sprintf("%s: %v", addr, last));
  }
  return {nullptr, last};
}

Error openPairingCmd(const std::vector<std::string>& args) {
  flagSet fs("open-pairing");
  std::string* state = fs.text("state", "", "the relay's state directory");
  base::Duration* span = fs.duration("for", 10 * base::Minute, "how long the code is valid");
  auto [rest, perr] = parseFlags(fs, args);
  if (perr) return perr;
  if (!rest.empty() || state->empty() || *span <= base::Duration::zero())
    return newUsageError(usageText);
  relayStore st(*state, int(geteuid()));
  auto [code, cerr] = channel::NewCode();
  if (cerr) return cerr;
  int64_t expires = base::Unix(std::chrono::system_clock::now() + *span);
  if (Error err = st.openPairing(code, expires, 0)) return err;
  note(Sprintf("development aid: pairing opened in %s for %v", *state, *span));
  std::printf("%s\n", code.c_str());
  return {};
}

Error run(const std::vector<std::string>& args) {
  if (!args.empty() && args[0] == "open-pairing")
    return openPairingCmd(std::vector<std::string>(args.begin() + 1, args.end()));

  flagSet fs("vantoric-phone");
  std::string* keyPath = fs.text("key", "phone.pem", "this phone's key file");
  std::string* code = fs.text("pair", "", "pair with this code or pairing address");
  std::string* joinKey = fs.text("join", "", "join with the admission key in this file");
  std::string* name = fs.text("name", "", "the phone's name when pairing or joining");
  std::string* role = fs.text("role", "", "join: use, to ask for use only");
  base::Duration* keepAlive =
      fs.duration("keepalive", 60 * base::Second, "ping this often while connected; 0: never");
  auto [rest, perr] = parseFlags(fs, args);
  if (perr) return perr;
  // Read before anything is sent: a text that cannot be the code must not cost a try.
  phone::PairTarget target;
  if (!code->empty()) {
    auto [t, terr] = phone::ParsePairText(*code);
    if (terr) return terr;
    target = std::move(t);
  }
  if (rest.size() > 1 || (rest.empty() && target.addrs.empty())) return newUsageError(usageText);
  std::vector<std::string> addrs = rest.empty() ? target.addrs : rest;

  auto [key, kerr] = loadOrCreateKey(*keyPath);
  if (kerr) return kerr;
  if (rest.size() == 1 && rest[0] == "key") {
    std::printf("id %s\npublic %s\n", channel::ID(key.pub).c_str(), key.PubText().c_str());
    return {};
  }
  if (!code->empty() && !joinKey->empty())
    return newUsageError("--pair and --join exclude each other");
  if ((!code->empty() || !joinKey->empty()) && name->empty())
    return newUsageError("pairing and joining need --name");

  auto [conn, cerr] = connectAny(addrs, key, target.relayKey);
  if (cerr) return cerr;
  note(Sprintf("connected to relay %s as %s", channel::ID(conn->RelayKey()), channel::ID(key.pub)));

  printer out;
  if (!code->empty()) {
    OJson req{{"t", "pair"},
              {"id", 0},
              {"name", *name},
              {"proof", phone::CodeProof(target.code, conn->TH2())}};
    auto [rep, err] = exchange(*conn, out, req);
    if (err) return err;
    if (rep.value("t", "") != "ok") return Error::New("pairing failed");
    // The relay must prove that it knew the code too, over this very session.
    if (!phone::CheckAnswerProof(target.code, conn->TH2(), rep.value("proof", "")))
      return Error::New("the relay's answer does not prove the code; do not trust it");
    note("paired; the relay proved the code");
  }
  if (!joinKey->empty()) {
    auto [admission, aerr] = loadOrCreateKey(*joinKey);
    if (aerr) return aerr;
    OJson req{{"t", "join"},
              {"id", 0},
              {"admit", channel::ID(admission.pub)},
              {"name", *name},
              {"sig", phone::JoinSignature(admission, conn->TH2())}};
    if (!role->empty()) req["role"] = *role;
    auto [rep, err] = exchange(*conn, out, req);
    if (err) return err;
    if (rep.value("t", "") != "ok") return Error::New("joining failed");
  }

  pendingSet pending;
  std::atomic<bool> reading = true;
  std::jthread reader([&] {
    for (;;) {
      auto [text, err] = conn->Recv();
      if (err) break;
      auto [v, perr] = base::ParseJSON(text);
      int64_t id = 0;
      bool hasID = !perr && idOf(v, &id);
      if (hasID && id == keepAliveID) continue;
      out.line(text);
      if (hasID && v.value("t", "") != "state") pending.done(id);
    }
    pending.closed();
    // Standard input may stay open for a long time (a terminal): end the program here.
    if (reading) {
      note("the relay closed the connection");
      std::fflush(stdout);
      _exit(0);
    }
  });
  std::jthread pinger([&](std::stop_token stop) {
    if (*keepAlive <= base::Duration::zero()) return;
    std::string ping = Sprintf(R"({"t":"ping","id":%d})", keepAliveID);
    while (base::SleepCtx(stop, *keepAlive))
      if (conn->Send(ping)) return;
  });

  Error sendErr;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (base::Trim(line, " \t\r").empty()) continue;
    auto [v, jerr] = base::ParseJSON(line);
    int64_t id = 0;
    if (!jerr && idOf(v, &id)) pending.add(id);
    if (Error err = conn->Send(line)) {
      sendErr = base::Errorf("send: %w", err);
      break;
    }
  }
  reading = false;
  if (!sendErr) pending.wait();
  pinger.request_stop();
  conn->Close();  // ends the reader
  return sendErr;
}

}  // namespace
}  // namespace vantoric

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  vantoric::base::Error err = vantoric::run(args);
  if (!err) return 0;
  std::fprintf(stderr, "vantoric-phone: %s\n", err.Text().c_str());
  return err.As<vantoric::usageError>() ? 2 : 1;
}
